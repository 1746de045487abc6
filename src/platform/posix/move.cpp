// MoveFileExW on POSIX file systems, never losing data:
// - without MOVEFILE_REPLACE_EXISTING an existing destination is refused by
//   placing the name without replacing (place.h), never by a check before a
//   rename that could replace;
// - with it, rename replaces the destination atomically; a directory never
//   replaces anything, and no file replaces a directory;
// - a name moved onto itself succeeds and changes nothing; a name moved onto
//   another name of the same file is refused with EEXIST (rename would do
//   nothing and report success);
// - a name moved onto another spelling of itself, where the file system
//   finds names regardless of case, gets that spelling, with or without the
//   replace flag: through a temporary name, since some drivers lose the
//   file's data when the case of a name changes in one rename;
// - MOVEFILE_CREATE_HARDLINK links instead of moving (with the replace flag,
//   through a temporary link and a rename); across file systems it moves;
// - across file systems (EXDEV), with MOVEFILE_COPY_ALLOWED: copy.h;
// - MOVEFILE_WRITE_THROUGH flushes copied data before it is put in place,
//   and the file under its new name and the folders of both names once the
//   move is done;
// - MOVEFILE_DELAY_UNTIL_REBOOT records the move for the next start
//   (delayed_moves.h). MOVEFILE_FAIL_IF_NOT_TRACKABLE has nothing to
//   track. Any other flag bit fails with EINVAL.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/cleanup.h"
#include "platform/posix/copy.h"
#include "platform/posix/delayed_moves.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"
#include "platform/posix/text.h"

namespace {

const DWORD KnownFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT |
                         MOVEFILE_WRITE_THROUGH | MOVEFILE_CREATE_HARDLINK | MOVEFILE_FAIL_IF_NOT_TRACKABLE;

// Both names lead to one file (lstat: a link is a file of its own).
bool SameInode(const char* a, const char* b)
{
    struct stat first, second;
    return lstat(a, &first) == 0 && lstat(b, &second) == 0 && SameFile(first, second);
}

// A rename on storage: the file under its new name, then both folders.
int SyncRename(const char* source, const char* destination)
{
    int error = SyncMoved(AT_FDCWD, destination);
    if (error == 0) {
        error = SyncFolderOf(destination);
    }
    return error != 0 ? error : SyncFolderOf(source);
}

// How the two names stand to each other in one folder.
enum Spellings {
    NotOneFolder, // different folders, or a name missing: nothing special
    TwoEntries,   // each name is an entry of its own
    NewSpelling,  // the destination finds an entry under another spelling
    SourceAlias,  // the source is another spelling of the destination entry
};

Spellings CompareSpellings(int folder, const char* from, const char* to)
{
    struct stat ignored;
    if (std::strcmp(from, to) == 0 || fstatat(folder, from, &ignored, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(folder, to, &ignored, AT_SYMLINK_NOFOLLOW) != 0) {
        return NotOneFolder;
    }
    if (!FolderHolds(folder, to)) {
        return NewSpelling;
    }
    return FolderHolds(folder, from) ? TwoEntries : SourceAlias;
}

// Whether the step from temporary to to really gave the entry its new
// spelling: some file systems report success for a rename that changed
// nothing (a rename between two names of one file, or onto a name that
// differs only by case where the driver keeps the old spelling).
bool Respelled(int folder, const char* temporary, const char* to)
{
    struct stat ignored;
    return fstatat(folder, temporary, &ignored, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT && FolderHolds(folder, to);
}

// from and to found in folder, to under another spelling than the folder
// holds. Moves from to a temporary name; if to is then free, it was from
// under another spelling: from gets to's spelling. Otherwise to is another
// entry, which only replace may take. On any failure from is put back; if
// even that fails, its error is the one returned, as it tells what became
// of the file. Both steps rename: a hard link would leave the old name
// behind wherever an unlinked name lingers (SMB).
int RenameBySpelling(int folder, const char* from, const char* to, bool replace)
{
    struct stat source;
    if (fstatat(folder, from, &source, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    replace = replace && !S_ISDIR(source.st_mode); // a folder replaces nothing
    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    char temporary[256];
    sigset_t unblocked;
    int error = 0;
    do {
        TemporaryName(to, temporary, sizeof temporary);
        BlockCleanupSignals(&unblocked);
        error = PlaceWithoutReplacing(folder, from, folder, temporary, PlaceByRenaming);
        if (error == 0) {
            SetPendingRenameBack(PendingTemporary, folder, temporary, from);
        }
        UnblockCleanupSignals(&unblocked);
    } while (error == EEXIST);

    if (error == 0) {
        // A lookup could still find a name the driver no longer has (FUSE
        // keeps found names for a while); creating and renaming ask anew.
        error = PlaceWithoutReplacing(folder, temporary, folder, to, PlaceByRenaming);
        if (error == EEXIST && replace) {
            error = renameat(folder, temporary, folder, to) == 0 ? 0 : errno;
        }
        if (error == 0 && !Respelled(folder, temporary, to)) {
            error = EEXIST; // the entry is still at the temporary name
        }
        BlockCleanupSignals(&unblocked);
        if (error != 0) {
            if (int undone = RenameBack(folder, temporary, from); undone != 0) {
                error = undone;
            }
        }
        ClearPending(PendingTemporary);
        UnblockCleanupSignals(&unblocked);
    }
    RestoreHandlers(&handlers);
    return error;
}

// A rename within one folder where both names already find an entry, but
// the folder does not hold both: a change of spelling. Returns -1 for
// anything else.
int RenameWithinFolder(const char* source, const char* destination, bool replace)
{
    SplitPath from, to;
    if (!SplitBoth(source, destination, &from, &to)) {
        return ENOMEM;
    }
    int result = -1;
    if (InOneFolder(from, to)) {
        int folder = open(from.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            switch (CompareSpellings(folder, from.name, to.name)) {
            case NewSpelling: result = RenameBySpelling(folder, from.name, to.name, replace); break;
            case SourceAlias: result = 0; break; // already spelled as asked
            default: break;
            }
            close(folder);
        }
    }
    std::free(from.folder);
    std::free(to.folder);
    return result;
}

// The rename itself. Without replace: refused if the destination exists.
// With replace: rename, but a directory replaces nothing.
int Rename(const char* source, const char* destination, bool replace)
{
    // Spellings matter only where the destination already finds an entry.
    struct stat found;
    if (int result = lstat(destination, &found) == 0 ? RenameWithinFolder(source, destination, replace) : -1;
        result >= 0) {
        return result;
    }
    struct stat sourceStat;
    if (replace && lstat(source, &sourceStat) == 0) {
        struct stat destinationStat;
        if (lstat(destination, &destinationStat) == 0 && SameFile(sourceStat, destinationStat)) {
            return SameName(source, destination) ? 0 : EEXIST;
        }
        replace = !S_ISDIR(sourceStat.st_mode);
    }
    if (replace) {
        return rename(source, destination) == 0 ? 0 : errno;
    }
    int error = PlaceWithoutReplacing(AT_FDCWD, source, AT_FDCWD, destination);
    if (error == EEXIST && SameInode(source, destination) && SameName(source, destination)) {
        return 0;
    }
    return error;
}

int HardLink(const char* source, const char* destination, bool replace)
{
    if (SameName(source, destination)) {
        struct stat ignored;
        return lstat(source, &ignored) == 0 ? 0 : errno;
    }
    if (!replace) {
        return link(source, destination) == 0 ? 0 : errno;
    }
    SplitPath split;
    if (!Split(destination, &split)) {
        return ENOMEM;
    }
    int error = 0;
    int folder = open(split.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = errno;
    }
    char temporary[256];
    struct stat made;
    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    sigset_t unblocked;
    while (error == 0) {
        TemporaryName(split.name, temporary, sizeof temporary);
        BlockCleanupSignals(&unblocked);
        bool linked = linkat(AT_FDCWD, source, folder, temporary, 0) == 0;
        if (linked && fstatat(folder, temporary, &made, AT_SYMLINK_NOFOLLOW) == 0) {
            SetPendingRemoval(PendingTemporary, folder, temporary, made);
        } else if (linked) {
            error = errno;
            unlinkat(folder, temporary, 0);
        } else if (errno != EEXIST) {
            error = errno;
        }
        UnblockCleanupSignals(&unblocked);
        if (linked) {
            break;
        }
    }
    if (error == 0) {
        if (renameat(folder, temporary, folder, split.name) != 0) {
            error = errno;
        }
        // A rename onto another name of the same file does nothing; the
        // temporary link is still there then.
        BlockCleanupSignals(&unblocked);
        RemoveIfOurs(folder, temporary, made);
        ClearPending(PendingTemporary);
        UnblockCleanupSignals(&unblocked);
    }
    RestoreHandlers(&handlers);
    if (folder >= 0) {
        close(folder);
    }
    std::free(split.folder);
    return error;
}

int Move(const char* source, const char* destination, DWORD flags)
{
    bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    if (flags & MOVEFILE_CREATE_HARDLINK) {
        int error = HardLink(source, destination, replace);
        if (error != EXDEV) {
            return error == 0 && writeThrough ? SyncFolderOf(destination) : error;
        }
    }
    int error = Rename(source, destination, replace);
    if (error == 0) {
        return writeThrough ? SyncRename(source, destination) : 0;
    }
    if (error == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
        return CopyAcross(source, destination, flags);
    }
    return error;
}

} // namespace

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR destination, DWORD flags)
{
    if (existing == nullptr || destination == nullptr || (flags & ~KnownFlags) != 0) {
        SetLastError(EINVAL);
        return FALSE;
    }
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        return RecordDelayedMove(existing, destination, flags);
    }
    char* source = BytesFromWide(existing, nullptr);
    char* target = source != nullptr ? BytesFromWide(destination, nullptr) : nullptr;
    int error = target != nullptr ? Move(source, target, flags) : errno;
    std::free(source);
    std::free(target);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}
