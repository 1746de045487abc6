// The move across file systems, step by step: the source opened and looked
// at, the copy made under a temporary name (copy_data.h, attributes.h),
// put in place, the folder flushed, the source removed; each failing step
// undone in one place.
#include "platform/posix/copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/attributes.h"
#include "platform/posix/cleanup.h"
#include "platform/posix/copy_data.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"
#include "platform/posix/removable.h"

namespace {

// Makes the temporary copy of a regular file: data, owner, mode, extended
// attributes, times; with write-through, on disk. *copied is the copy as it
// stands then.
int CopyFileTo(int in, const struct stat& source, int out, const struct stat& made, bool writeThrough,
               struct stat* copied)
{
    int error = CopyData(in, out, source);
    if (error != 0) {
        return error;
    }
    CopyOwner(out, source, made);
    if (fchmod(out, source.st_mode & 07777) != 0 && !CannotHold(errno)) {
        return errno;
    }
    if ((error = CopyAttributes(in, out)) != 0) {
        return error;
    }
    // The data on storage before the source can go; and before the times
    // are set, since a network file system that writes it back later
    // (SMB) would stamp the copy with that moment.
    if ((writeThrough ? fsync(out) : fdatasync(out)) != 0) {
        return errno;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(out, times) != 0 && !CannotHold(errno)) {
        return errno;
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

// Creates the temporary entry for a source of the given kind in folder and
// records it for the signal cleanup. Returns 0 with its name in temporary,
// what it is in *made, and for a file the open copy in *out; or an errno
// value with nothing left behind.
int CreateTemporary(int folder, const char* name, const struct stat& sourceStat, const char* linkTarget,
                    char* temporary, int* out, struct stat* made)
{
    *out = -1;
    for (;;) {
        TemporaryName(name, temporary, 256);
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        int result;
        if (S_ISREG(sourceStat.st_mode)) {
            result = *out = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else if (S_ISLNK(sourceStat.st_mode)) {
            result = symlinkat(linkTarget, folder, temporary);
        } else {
            result = mkfifoat(folder, temporary, 0600);
        }
        int error = result >= 0 ? 0 : errno;
        if (error == 0) {
            if ((*out >= 0 ? fstat(*out, made) : fstatat(folder, temporary, made, AT_SYMLINK_NOFOLLOW)) != 0) {
                error = errno;
                if (*out >= 0) {
                    close(*out);
                    *out = -1;
                }
                unlinkat(folder, temporary, 0);
            } else {
                SetPendingRemoval(PendingTemporary, folder, temporary, *made);
            }
        }
        UnblockCleanupSignals(&unblocked);
        if (error != EEXIST) {
            return error;
        }
    }
}

char* ReadLinkTarget(int folder, const char* name, off_t sizeHint)
{
    std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) + 1 : 256;
    for (;;) {
        char* target = static_cast<char*>(std::malloc(size));
        if (target == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t length = readlinkat(folder, name, target, size);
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

// The source opened and checked: for a file its descriptor, for a link its
// target. Returns 0 or an errno value.
int OpenSource(int folder, const char* name, struct stat* sourceStat, int* in, char** linkTarget)
{
    *in = -1;
    *linkTarget = nullptr;
    if (S_ISREG(sourceStat->st_mode)) {
        *in = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (*in < 0 || FreshStat(*in, &opened) != 0) {
            int error = errno;
            if (*in >= 0) {
                close(*in);
                *in = -1;
            }
            return error;
        }
        if (!SameFile(opened, *sourceStat)) {
            return EBUSY; // replaced while we looked
        }
        *sourceStat = opened;
    } else if (S_ISLNK(sourceStat->st_mode) &&
               (*linkTarget = ReadLinkTarget(folder, name, sourceStat->st_size)) == nullptr) {
        return errno;
    } else if (!S_ISLNK(sourceStat->st_mode)) {
        struct stat now;
        if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (!SameFile(now, *sourceStat)) {
            return EBUSY;
        }
    }
    return 0;
}

// The folder that is to hold the destination's name, and that name.
int OpenFolderOf(const char* destination, SplitPath* split, int* folder)
{
    if (!Split(destination, split)) {
        return ENOMEM;
    }
    if (split->name[0] == 0 || std::strcmp(split->name, ".") == 0 || std::strcmp(split->name, "..") == 0) {
        return EISDIR;
    }
    *folder = open(split->folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return *folder >= 0 ? 0 : errno;
}

// The state of one move across file systems, step by step.
struct Across {
    const char* source;
    const char* destination;
    bool replace;
    bool writeThrough;
    SplitPath from;   // the source's folder and name
    SplitPath to;     // the destination's
    int sourceFolder; // held open: later steps do not follow the path again
    int folder;       // the destination's folder
    struct stat sourceStat;
    int in;
    char* linkTarget;
    char temporary[256]; // the copy, until it is in place
    bool created;
    struct stat made; // the copy as created
    struct stat copied;
    bool placed;
    char kept[256]; // an old destination kept aside until the source is gone
    bool keeping;
    struct stat old;
};

// After the copy is in place: a file system that set the times anew when
// the copy got its name (FAT through FUSE) gets them again.
void KeepTimes(const Across& a)
{
    struct stat now;
    if (S_ISREG(a.sourceStat.st_mode) && fstatat(a.folder, a.to.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(now, a.made) && !SameTimes(now, a.copied)) {
        struct timespec times[2] = {a.sourceStat.st_atim, a.sourceStat.st_mtim};
        int ignored = utimensat(a.folder, a.to.name, times, AT_SYMLINK_NOFOLLOW);
        (void)ignored;
    }
}

// Opens the source's folder, checks that the source may be removed from it
// later, opens the source, and the folder that is to hold the destination.
int Prepare(Across* a)
{
    if (!Split(a->source, &a->from)) {
        return ENOMEM;
    }
    a->sourceFolder = open(a->from.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a->sourceFolder < 0) {
        return errno;
    }
    int error = OpenSource(a->sourceFolder, a->from.name, &a->sourceStat, &a->in, &a->linkTarget);
    if (error == 0) {
        error = CheckRemovable(a->source, a->sourceStat, a->in);
    }
    return error == 0 ? OpenFolderOf(a->destination, &a->to, &a->folder) : error;
}

// Makes the copy under a temporary name: for a file its data, attributes
// and times, flushed to the destination's storage and closed, so that a
// write error a file system tells only then (NFS, FUSE) comes before the
// copy takes any name.
int MakeCopy(Across* a)
{
    int out = -1;
    int error = CreateTemporary(a->folder, a->to.name, a->sourceStat, a->linkTarget, a->temporary, &out, &a->made);
    a->created = error == 0;
    if (error == 0 && out >= 0) {
        error = CopyFileTo(a->in, a->sourceStat, out, a->made, a->writeThrough, &a->copied);
        if (close(out) != 0 && error == 0) {
            error = errno;
        }
    } else if (error == 0) {
        error = CopySpecialMetadata(a->folder, a->temporary, a->sourceStat);
    }
    return error;
}

// What was kept: the name may have changed hands since it was first looked
// at (another move onto it).
void KeptIs(Across* a)
{
    int ignored = fstatat(a->folder, a->kept, &a->old, AT_SYMLINK_NOFOLLOW);
    (void)ignored; // where the look fails, the old look stands: nothing that is not it is removed
}

// Keeps the old destination under a temporary name while the copy takes its
// name: exchanged with the copy in one step where the file system can,
// else a second link to it, else renamed aside. Until the source is gone
// the old file can be put back.
int PlaceOverOld(Across* a)
{
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    int error = 0;
    if (renameat2(a->folder, a->temporary, a->folder, a->to.name, RENAME_EXCHANGE) == 0) {
        std::memcpy(a->kept, a->temporary, sizeof a->kept);
        KeptIs(a);
        a->keeping = a->placed = true;
        ClearPending(PendingTemporary);
        SetPendingRestore(PendingKept, a->folder, a->kept, a->to.name);
        UnblockCleanupSignals(&unblocked);
        return 0;
    }
    UnblockCleanupSignals(&unblocked);
    for (;;) {
        TemporaryName(a->to.name, a->kept, sizeof a->kept);
        BlockCleanupSignals(&unblocked);
        bool linked = linkat(a->folder, a->to.name, a->folder, a->kept, 0) == 0;
        error = linked ? 0 : errno;
        if (linked) {
            KeptIs(a);
            SetPendingRemoval(PendingKept, a->folder, a->kept, a->old);
        } else if (error != EEXIST) {
            // No second link here (FAT, exFAT, some FUSE drivers): the old
            // file goes aside, and its name is free for a moment.
            error = PlaceWithoutReplacing(a->folder, a->to.name, a->folder, a->kept, PlaceByRenaming);
            if (error == 0) {
                KeptIs(a);
                SetPendingRestore(PendingKept, a->folder, a->kept, a->to.name);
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
    error = renameat(a->folder, a->temporary, a->folder, a->to.name) == 0 ? 0 : errno;
    if (error == 0) {
        a->placed = true;
        ClearPending(PendingTemporary);
        SetPendingRestore(PendingKept, a->folder, a->kept, a->to.name);
    }
    UnblockCleanupSignals(&unblocked);
    return error;
}

// Gives the copy the destination's name. Until the source is gone, a
// signal takes the copy away again (or puts the old file back).
int Place(Across* a)
{
    if (a->replace && fstatat(a->folder, a->to.name, &a->old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(a->old.st_mode)) {
        return PlaceOverOld(a);
    }
    int error = a->replace ? (renameat(a->folder, a->temporary, a->folder, a->to.name) == 0 ? 0 : errno)
                           : PlaceWithoutReplacing(a->folder, a->temporary, a->folder, a->to.name);
    if (error == 0) {
        a->placed = true;
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        SetPendingRemoval(PendingTemporary, a->folder, a->to.name, a->made);
        UnblockCleanupSignals(&unblocked);
    }
    return error;
}

// Removes the source, if it still is the file copied, unchanged since.
// Relative to its folder as opened first: a folder on its path swapped for
// a link meanwhile does not lead the removal elsewhere.
int RemoveSource(Across* a)
{
    struct stat now;
    if (a->in >= 0) {
        int error = FreshStat(a->in, &now);
        if (error != 0) {
            return error;
        }
        if (!Unchanged(a->sourceStat, now)) {
            return EBUSY; // written to after it was copied
        }
        // Closed before the removal: NFS would keep a removed file that is
        // still open under a name of its own (.nfsXXXX) until then.
        close(a->in);
        a->in = -1;
    }
    if (fstatat(a->sourceFolder, a->from.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (!SameFile(now, a->sourceStat)) {
        return EBUSY; // another file has taken its name
    }
    return unlinkat(a->sourceFolder, a->from.name, 0) == 0 ? 0 : errno;
}

// Undoes what the move did where it failed with the source still there:
// the old destination back under its name, or the copy taken away.
void Undo(Across* a)
{
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    if (a->created && !a->placed) {
        RemoveIfOurs(a->folder, a->temporary, a->made);
    }
    struct stat now;
    bool sourceThere =
        fstatat(a->sourceFolder, a->from.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, a->sourceStat);
    if (a->keeping) {
        // Renamed back over the copy, or into the name set free; a second
        // link of the old file only needs to go. Where the source is gone
        // or another file, the copy may be all there is: it stays, and the
        // old file goes as -r asked.
        struct stat atName;
        bool oldAtName = fstatat(a->folder, a->to.name, &atName, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(atName, a->old);
        if (oldAtName || (a->placed && !sourceThere)) {
            RemoveIfOurs(a->folder, a->kept, a->old);
        } else {
            renameat(a->folder, a->kept, a->folder, a->to.name);
        }
        a->keeping = false;
    } else if (a->placed && sourceThere) {
        // The copy would only be a second one of the source.
        RemoveIfOurs(a->folder, a->to.name, a->made);
    }
    ClearPending(PendingTemporary);
    ClearPending(PendingKept);
    UnblockCleanupSignals(&unblocked);
}

void EndAcross(Across* a)
{
    if (a->in >= 0) {
        close(a->in);
    }
    if (a->folder >= 0) {
        close(a->folder);
    }
    if (a->sourceFolder >= 0) {
        close(a->sourceFolder);
    }
    std::free(a->from.folder);
    std::free(a->to.folder);
    std::free(a->linkTarget);
}

} // namespace

// The order keeps the file whole somewhere through a crash at any point:
// the copy's data and its name are on the destination's storage before the
// source is removed.
int CopyAcross(const char* source, const char* destination, DWORD flags)
{
    Across a = {};
    a.source = source;
    a.replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    a.writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    a.sourceFolder = a.folder = a.in = -1;
    a.destination = destination;

    struct stat sourceStat;
    if (lstat(source, &sourceStat) != 0) {
        return errno;
    }
    if (S_ISDIR(sourceStat.st_mode)) {
        return EXDEV; // a folder does not cross file systems
    }
    if (!S_ISREG(sourceStat.st_mode) && !S_ISLNK(sourceStat.st_mode) && !S_ISFIFO(sourceStat.st_mode)) {
        return ENOTSUP; // sockets and devices are not files to copy
    }
    struct stat existing;
    if (!a.replace && lstat(destination, &existing) == 0) {
        return EEXIST; // spares the copy; the refusal that counts is atomic
    }
    a.sourceStat = sourceStat;

    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    int error = Prepare(&a);
    if (error == 0) {
        error = MakeCopy(&a);
    }
    if (error == 0) {
        error = Place(&a);
    }
    if (a.placed) {
        KeepTimes(a);
    }
    if (error == 0) {
        error = SyncMoved(a.folder, a.to.name); // its entry under the new name (FAT)
    }
    if (error == 0) {
        error = SyncFolder(a.to.folder); // the copy's name on storage too
    }
    sigset_t unblocked;
    if (error == 0) {
        // Once the source is gone, nothing may take the copy away.
        BlockCleanupSignals(&unblocked);
        error = RemoveSource(&a);
        if (error == 0) {
            ClearPending(PendingTemporary);
            ClearPending(PendingKept);
            if (a.keeping) {
                SetPendingRemoval(PendingKept, a.folder, a.kept, a.old);
            }
        }
        UnblockCleanupSignals(&unblocked);
    }
    if (error != 0) {
        Undo(&a);
    } else {
        if (a.keeping) {
            BlockCleanupSignals(&unblocked);
            RemoveIfOurs(a.folder, a.kept, a.old);
            ClearPending(PendingKept);
            UnblockCleanupSignals(&unblocked);
        }
        if (a.writeThrough) {
            error = SyncFolder(a.from.folder);
        }
    }
    RestoreHandlers(&handlers);
    EndAcross(&a);
    return error;
}
