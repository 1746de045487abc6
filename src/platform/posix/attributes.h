// What a file carries besides its data, and how it is looked at: owner,
// mode, times, extended attributes; what a file system cannot hold is left
// behind.
#pragma once

#include <sys/stat.h>

// Whether an error says the file system cannot hold an attribute at all.
bool CannotHold(int error);

// The extended attributes of in, given to out. Returns 0 or an errno value.
int CopyAttributes(int in, int out);

// fstat as the file system has it now, not as a cache remembers it.
int FreshStat(int fd, struct stat* now);

// Whether a file looked at twice is unchanged between: size, data and
// status change times.
bool Unchanged(const struct stat& before, const struct stat& after);

// Whether two looks give the same access and modification times.
bool SameTimes(const struct stat& a, const struct stat& b);

// The owner and group of source for out, which was created as made.
void CopyOwner(int out, const struct stat& source, const struct stat& made);

// Owner, mode and times of a link or FIFO made as folder/name in place of
// the source. Returns 0 or an errno value.
int CopySpecialMetadata(int folder, const char* name, const struct stat& source);
