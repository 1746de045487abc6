// What a file carries besides its data, and how it is looked at: owner,
// mode, times, extended attributes; what a file system cannot hold is left
// behind. Everything goes to the copy through its descriptor, never through
// a name that someone who may write the folder could swap meanwhile.
#pragma once

#include <sys/stat.h>

// Whether an error says the file system cannot hold an attribute at all,
// or that this user may not give it.
bool CannotHold(int error);

// The extended attributes of in, given to out; an access-control list last,
// once the others are set while the copy is still its owner's alone.
// *groupRights: where the destination cannot hold the source's
// access-control list, the rights that all of its group class have (the
// list's group bits are only its mask); 7 otherwise. Returns 0 or an errno
// value: an attribute the destination could hold but refused fails the copy.
int CopyAttributes(int in, int out, int* groupRights);

// fstat as the file system has it now, not as a cache remembers it.
int FreshStat(int fd, struct stat* now);

// Whether a file looked at twice is unchanged between: size, data and
// status change times.
bool Unchanged(const struct stat& before, const struct stat& after);

// Whether two looks give the same access and modification times.
bool SameTimes(const struct stat& a, const struct stat& b);

// Which of the source's owner and group a copy has.
struct Carried {
    bool owner;
    bool group;
};

// The owner and group of source given to the copy held by fd (a descriptor,
// or an O_PATH handle of a link), made as made, where this user may.
Carried CopyOwner(int fd, const struct stat& source, const struct stat& made);

// The mode a copy may carry without granting more than the source did:
// without the source's owner, no set-user-ID; without its group, no
// set-group-ID, and the group (now another) no more than others had; the
// group's rights no more than groupRights.
mode_t CarriedMode(mode_t source, Carried carried, int groupRights);

// The access and modification times of the file fd holds (an O_PATH handle
// too: a link's own times). Returns 0 or an errno value.
int SetTimes(int fd, const struct timespec times[2]);

// Owner, mode and times of a link or FIFO made in place of the source,
// through fd: the FIFO opened, or an O_PATH handle of the link. Returns 0
// or an errno value.
int CopySpecialMetadata(int fd, const struct stat& source, const struct stat& made);
