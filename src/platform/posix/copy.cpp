// The move across file systems, step by step: the source opened and looked
// at, the copy made under a temporary name (copy_data.h, attributes.h),
// put in place, the folder flushed, the source removed; each failing step
// undone in one place. Every step is relative to the two folders opened at
// the start, and the copy's owner, mode and times go to it through its own
// descriptor.
#include "platform/posix/copy.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/attributes.h"
#include "platform/posix/cleanup.h"
#include "platform/posix/copy_data.h"
#include "platform/posix/flush.h"
#include "platform/posix/messages.h"
#include "platform/posix/place.h"
#include "platform/posix/removable.h"
#include "platform/posix/removal.h"

namespace {

// The state of one move across file systems, step by step.
struct Across {
    const Named* from;
    const Named* to;
    bool replace;
    bool writeThrough;
    struct stat sourceStat; // the source as opened
    int in;                 // a file's descriptor, open until the source goes
    char* linkTarget;
    char temporary[256]; // the copy, until it is in place
    bool created;
    struct stat made; // the copy as created
    int handle;       // the copy itself (O_PATH), whatever its name
    struct stat copied;
    bool placed;
    char kept[256]; // an old destination kept aside until the source is gone
    bool keeping;
    struct stat old;
};

// Whether folder/name holds the file of expected.
bool Holds(int folder, const char* name, const struct stat& expected)
{
    struct stat now;
    return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, expected);
}

// Makes the temporary copy of a regular file: data, owner, extended
// attributes, then the mode, so that until then it is its owner's alone;
// times; with write-through, on disk. *copied is the copy as it stands then.
int CopyFileTo(int in, const struct stat& source, int out, const struct stat& made, bool writeThrough,
               struct stat* copied)
{
    int error = CopyData(in, out, source);
    if (error != 0) {
        return error;
    }
    Carried carried = CopyOwner(out, source, made);
    int groupRights = 7;
    if ((error = CopyAttributes(in, out, &groupRights)) != 0) {
        return error;
    }
    if (fchmod(out, CarriedMode(source.st_mode, carried, groupRights)) != 0 && !CannotHold(errno)) {
        return errno;
    }
    // The data on storage before the source can go; and before the times
    // are set, since a network file system that writes it back later
    // (SMB) would stamp the copy with that moment.
    if ((writeThrough ? fsync(out) : fdatasync(out)) != 0) {
        return errno;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if ((error = SetTimes(out, times)) != 0 && !CannotHold(error)) {
        return error;
    }
    if (writeThrough && fsync(out) != 0) {
        return errno;
    }
    struct stat after;
    if ((error = FreshStat(in, &after)) != 0) {
        return error;
    }
    if (fstat(out, copied) != 0) {
        return errno;
    }
    if (!Unchanged(source, after)) {
        return EBUSY; // written to while it was copied: the copy is not the file
    }
    return 0;
}

// Creates the temporary entry for a source of the given kind in the
// destination's folder and records it for the signal cleanup: for a file,
// the copy open for writing in *out; for a FIFO, opened without waiting for
// a writer; for a link, nothing to open. *handle holds the entry itself
// (O_PATH; -1 where a file's cannot be had). A link or FIFO found at the
// name is taken as made only while it is of the kind made, this user's, and
// has no other name: an entry swapped in meanwhile is not touched (EBUSY).
int CreateTemporary(Across* a, int* out)
{
    const int folder = a->to->folder;
    const mode_t kind = a->sourceStat.st_mode & S_IFMT;
    for (;;) {
        *out = a->handle = -1;
        TemporaryName(a->to->name, a->temporary, sizeof a->temporary);
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        int error = 0;
        if (kind == S_IFREG) {
            *out = openat(folder, a->temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (*out < 0 || fstat(*out, &a->made) != 0) {
                error = errno;
            } else {
                a->handle = Reopen(*out, O_PATH);
            }
        } else {
            int made =
                kind == S_IFLNK ? symlinkat(a->linkTarget, folder, a->temporary) : mkfifoat(folder, a->temporary, 0600);
            if (made != 0 || (a->handle = openat(folder, a->temporary, O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0 ||
                fstat(a->handle, &a->made) != 0) {
                error = errno;
            } else if ((a->made.st_mode & S_IFMT) != kind || a->made.st_uid != geteuid() || a->made.st_nlink != 1) {
                error = EBUSY;
            } else if (kind == S_IFIFO && (*out = Reopen(a->handle, O_RDONLY | O_NONBLOCK)) < 0) {
                error = errno;
                int ignored = RemoveIfOurs(folder, a->temporary, a->made);
                (void)ignored;
            }
        }
        if (error == 0) {
            SetPendingRemoval(PendingTemporary, folder, a->temporary, a->made);
        } else {
            if (*out >= 0 && kind == S_IFREG) {
                unlinkat(folder, a->temporary, 0); // made by this call, and open: ours
            }
            if (*out >= 0) {
                close(*out);
            }
            if (a->handle >= 0) {
                close(a->handle);
            }
            *out = a->handle = -1;
        }
        UnblockCleanupSignals(&unblocked);
        if (error != EEXIST) {
            return error;
        }
    }
}

char* ReadLinkTarget(int handle, off_t sizeHint)
{
    std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) + 1 : 256;
    for (;;) {
        char* target = static_cast<char*>(std::malloc(size));
        if (target == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t length = readlinkat(handle, "", target, size);
        if (length < 0) {
            std::free(target);
            return nullptr;
        }
        if (static_cast<std::size_t>(length) < size) {
            target[length] = 0;
            return target;
        }
        std::free(target);
        size *= 2;
    }
}

// The source opened and checked against what was looked at: for a file its
// descriptor, opened so that it cannot wait (a FIFO put at its name
// meanwhile would hold the open for ever), for a link its target. Returns
// 0 or an errno value; EBUSY where the name holds another entry now.
int OpenSource(Across* a)
{
    const int folder = a->from->folder;
    const char* name = a->from->name;
    struct stat opened;
    if (S_ISREG(a->sourceStat.st_mode)) {
        a->in = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (a->in < 0) {
            return errno == ELOOP ? EBUSY : errno; // a link put at its name
        }
        int error = FreshStat(a->in, &opened);
        if (error != 0) {
            return error;
        }
        if (!S_ISREG(opened.st_mode) || !SameFile(opened, a->sourceStat)) {
            return EBUSY; // replaced while we looked
        }
        int flags = fcntl(a->in, F_GETFL);
        if (flags < 0 || fcntl(a->in, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return errno;
        }
        a->sourceStat = opened;
        return 0;
    }
    int handle = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return errno;
    }
    int error = fstat(handle, &opened) == 0 ? 0 : errno;
    if (error == 0 &&
        ((opened.st_mode & S_IFMT) != (a->sourceStat.st_mode & S_IFMT) || !SameFile(opened, a->sourceStat))) {
        error = EBUSY;
    }
    if (error == 0 && S_ISLNK(opened.st_mode) && (a->linkTarget = ReadLinkTarget(handle, opened.st_size)) == nullptr) {
        error = errno;
    }
    close(handle);
    return error;
}

// Makes the copy under a temporary name: for a file its data, attributes
// and times, flushed to the destination's storage and closed, so that a
// write error a file system tells only then (NFS, FUSE) comes before the
// copy takes any name.
int MakeCopy(Across* a)
{
    int out = -1;
    int error = CreateTemporary(a, &out);
    a->created = error == 0;
    if (error != 0) {
        return error;
    }
    if (S_ISREG(a->sourceStat.st_mode)) {
        error = CopyFileTo(a->in, a->sourceStat, out, a->made, a->writeThrough, &a->copied);
    } else {
        error = CopySpecialMetadata(out >= 0 ? out : a->handle, a->sourceStat, a->made);
    }
    if (out >= 0 && close(out) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// What was kept: the name may have changed hands since it was first looked
// at (another move onto it).
void KeptIs(Across* a)
{
    int ignored = fstatat(a->to->folder, a->kept, &a->old, AT_SYMLINK_NOFOLLOW);
    (void)ignored; // where the look fails, the old look stands: nothing that is not it is removed
}

// Keeps the old destination under a temporary name while the copy takes its
// name: exchanged with the copy in one step where the file system can,
// else a second link to it, else renamed aside. Until the source is gone
// the old file can be put back. The cleanup signals wait while a step and
// its record are made.
int PlaceOverOld(Across* a)
{
    const int folder = a->to->folder;
    const char* name = a->to->name;
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    int error = 0;
    if (renameat2(folder, a->temporary, folder, name, RENAME_EXCHANGE) == 0) {
        std::memcpy(a->kept, a->temporary, sizeof a->kept);
        KeptIs(a);
        a->keeping = a->placed = true;
        ClearPending(PendingTemporary);
        SetPendingRestore(PendingKept, folder, a->kept, name);
        UnblockCleanupSignals(&unblocked);
        return 0;
    }
    UnblockCleanupSignals(&unblocked);
    for (;;) {
        TemporaryName(name, a->kept, sizeof a->kept);
        BlockCleanupSignals(&unblocked);
        bool linked = linkat(folder, name, folder, a->kept, 0) == 0;
        error = linked ? 0 : errno;
        if (linked) {
            KeptIs(a);
            SetPendingRemoval(PendingKept, folder, a->kept, a->old);
        } else if (error != EEXIST) {
            // No second link here (FAT, exFAT, some FUSE drivers): the old
            // file goes aside, and its name is free for a moment.
            error = PlaceWithoutReplacing(folder, name, folder, a->kept, PlaceByRenaming);
            if (error == 0) {
                KeptIs(a);
                SetPendingRestore(PendingKept, folder, a->kept, name);
            }
        }
        UnblockCleanupSignals(&unblocked);
        if (error != EEXIST) {
            break;
        }
    }
    if (error != 0) {
        return error;
    }
    a->keeping = true;
    BlockCleanupSignals(&unblocked);
    error = renameat(folder, a->temporary, folder, name) == 0 ? 0 : errno;
    if (error == 0) {
        a->placed = true;
        ClearPending(PendingTemporary);
        SetPendingRestore(PendingKept, folder, a->kept, name);
    }
    UnblockCleanupSignals(&unblocked);
    return error;
}

// Gives the copy the destination's name. The placement and the record of
// what a signal must then undo are one step as far as a signal can see:
// until the source is gone, a signal takes the copy away again (or puts
// the old file back).
int Place(Across* a)
{
    const int folder = a->to->folder;
    const char* name = a->to->name;
    int error;
    if (a->replace && fstatat(folder, name, &a->old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(a->old.st_mode)) {
        error = PlaceOverOld(a);
    } else {
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        error = a->replace ? (renameat(folder, a->temporary, folder, name) == 0 ? 0 : errno)
                           : PlaceWithoutReplacing(folder, a->temporary, folder, name);
        if (error == 0) {
            a->placed = true;
            SetPendingRemoval(PendingTemporary, folder, name, a->made);
        }
        UnblockCleanupSignals(&unblocked);
    }
    return error;
}

// After the copy is in place: a file system that set the times anew when
// the copy got its name (FAT through FUSE) gets them again, through the
// copy's own handle.
void KeepTimes(const Across& a)
{
    struct stat now;
    if (S_ISREG(a.sourceStat.st_mode) && a.handle >= 0 && fstat(a.handle, &now) == 0 && !SameTimes(now, a.copied)) {
        struct timespec times[2] = {a.sourceStat.st_atim, a.sourceStat.st_mtim};
        int ignored = SetTimes(a.handle, times);
        (void)ignored;
    }
}

// Removes the source, if it still is the file copied, unchanged since (a
// last look before it is moved aside, and one while it is aside, where no
// program finds it by name). Relative to its folder as opened first: a
// folder on its path swapped for a link meanwhile does not lead the removal
// elsewhere; and only the file copied, never another that took its name
// (removal.h).
int RemoveSource(Across* a)
{
    if (a->in >= 0) {
        struct stat now;
        int error = FreshStat(a->in, &now);
        if (error != 0) {
            return error;
        }
        if (!Unchanged(a->sourceStat, now)) {
            return EBUSY; // written to after it was copied
        }
    }
    return RemoveExactly(a->from->folder, a->from->name, a->sourceStat, &a->in);
}

// The old destination back under its name, over the copy: renamed back,
// else exchanged back and the copy removed, else renamed once more.
// Returns 0 or the last error: the old file is then still at a->kept.
int PutBack(Across* a)
{
    const int folder = a->to->folder;
    const char* name = a->to->name;
    if (renameat(folder, a->kept, folder, name) == 0) {
        return 0;
    }
    int error = errno;
    if (a->placed && renameat2(folder, a->kept, folder, name, RENAME_EXCHANGE) == 0) {
        int ignored = RemoveIfOurs(folder, a->kept, a->made); // the copy, there now
        (void)ignored;
        return 0;
    }
    return renameat(folder, a->kept, folder, name) == 0 ? 0 : error;
}

// Undoes what the move did where it failed with the source still there:
// the old destination back under its name, or the copy taken away. Where
// the old file cannot be put back, *error becomes one that says where it is.
void Undo(Across* a, int* error)
{
    const int folder = a->to->folder;
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    if (a->created && !a->placed) {
        int ignored = RemoveIfOurs(folder, a->temporary, a->made);
        (void)ignored;
    }
    bool sourceThere = Holds(a->from->folder, a->from->name, a->sourceStat);
    if (a->keeping) {
        // Renamed back over the copy, or into the name set free; a second
        // link of the old file only needs to go. Where the source is gone
        // or another file, the copy may be all there is: it stays, and the
        // old file goes as -r asked.
        bool oldAtName = Holds(folder, a->to->name, a->old);
        if (oldAtName || (a->placed && !sourceThere)) {
            int ignored = RemoveIfOurs(folder, a->kept, a->old);
            (void)ignored;
        } else if (PutBack(a) != 0) {
            char note[320];
            std::snprintf(note, sizeof note, "the old file is kept as %s", a->kept);
            *error = static_cast<int>(NotedError(*error, note));
        }
        a->keeping = false;
    } else if (a->placed && sourceThere) {
        // The copy would only be a second one of the source.
        int ignored = RemoveIfOurs(folder, a->to->name, a->made);
        (void)ignored;
    }
    ClearPending(PendingTemporary);
    ClearPending(PendingKept);
    UnblockCleanupSignals(&unblocked);
}

// The old destination, kept aside until the source was gone, goes now;
// once more after a fresh look where the first removal failed. Where the
// file system still refuses, it stays under its temporary name: the move
// itself is done.
void RemoveKept(Across* a)
{
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    if (RemoveIfOurs(a->to->folder, a->kept, a->old) != 0) {
        int ignored = RemoveIfOurs(a->to->folder, a->kept, a->old);
        (void)ignored;
    }
    ClearPending(PendingKept);
    UnblockCleanupSignals(&unblocked);
}

void EndAcross(Across* a)
{
    if (a->in >= 0) {
        close(a->in);
    }
    if (a->handle >= 0) {
        close(a->handle);
    }
    std::free(a->linkTarget);
}

// The steps up to the source's removal; 0 or the error of the first that
// failed.
int CopyAndPlace(Across* a)
{
    int error = OpenSource(a);
    if (error == 0) {
        error = CheckRemovable(*a->from, a->sourceStat, a->in);
    }
    if (error == 0) {
        error = MakeCopy(a);
    }
    if (error == 0) {
        error = Place(a);
    }
    if (a->placed) {
        KeepTimes(*a);
    }
    if (error == 0) {
        // Its entry under the new name (FAT), then the name itself. Where a
        // FUSE driver keeps its files by name, the copy's handle no longer
        // finds it once it is linked to its name and its temporary name is
        // gone: the flush takes what the name holds, as long as it is a
        // file (flushing one has no effect of its own).
        int placed = openat(a->to->folder, a->to->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        error = placed >= 0 ? FlushMoved(placed, *a->to) : errno;
        if (error == 0) {
            error = FlushFolder(*a->to, placed);
        }
        if (placed >= 0) {
            close(placed);
        }
    }
    return error;
}

} // namespace

// The order keeps the file whole somewhere through a crash at any point:
// the copy's data and its name are on the destination's storage before the
// source is removed.
int CopyAcross(const Named& from, const Named& to, const struct stat& looked, DWORD flags)
{
    if (S_ISDIR(looked.st_mode)) {
        return EXDEV; // a folder does not cross file systems
    }
    if (!S_ISREG(looked.st_mode) && !S_ISLNK(looked.st_mode) && !S_ISFIFO(looked.st_mode)) {
        return ENOTSUP; // sockets and devices are not files to copy
    }
    Across a = {};
    a.from = &from;
    a.to = &to;
    a.replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    a.writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    a.sourceStat = looked;
    a.in = a.handle = -1;
    struct stat existing;
    if (!a.replace && fstatat(to.folder, to.name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST; // spares the copy; the refusal that counts is atomic
    }

    // A write past the file-size limit fails (EFBIG) instead of ending the
    // process with the temporary copy left behind.
    struct sigaction ignore = {}, fileSize = {};
    ignore.sa_handler = SIG_IGN;
    bool sizeSignal = sigaction(SIGXFSZ, &ignore, &fileSize) == 0;
    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    int error = CopyAndPlace(&a);
    if (error == 0) {
        // Once the source is gone, nothing may take the copy away.
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        error = RemoveSource(&a);
        if (error == 0) {
            ClearPending(PendingTemporary);
            ClearPending(PendingKept);
            if (a.keeping) {
                SetPendingRemoval(PendingKept, to.folder, a.kept, a.old);
            }
        }
        UnblockCleanupSignals(&unblocked);
    }
    if (error != 0) {
        Undo(&a, &error);
    } else {
        if (a.keeping) {
            RemoveKept(&a);
        }
        if (a.writeThrough) {
            error = a.keeping ? FlushFolder(to, -1) : 0; // the old file's removal too
            if (error == 0) {
                error = FlushFolder(from, -1);
            }
        }
    }
    RestoreHandlers(&handlers);
    if (sizeSignal) {
        sigaction(SIGXFSZ, &fileSize, nullptr);
    }
    EndAcross(&a);
    return error;
}
