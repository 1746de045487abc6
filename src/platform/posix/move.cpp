// MoveFileExW on POSIX file systems, never losing data. Each name is looked
// up once: its folder is opened at the start and every later step is
// relative to that descriptor, with what it acts on checked on a
// descriptor, never on a fresh lookup of a path.
// - without MOVEFILE_REPLACE_EXISTING an existing destination is refused by
//   placing the name without replacing (place.h), never by a check before a
//   rename that could replace;
// - with it, rename replaces the destination atomically; a directory never
//   replaces anything, and no file replaces a directory;
// - a name moved onto itself succeeds and changes nothing; a name moved onto
//   another name of the same file is refused with EEXIST (rename would do
//   nothing and report success);
// - a name moved onto another spelling of itself, where the file system
//   finds names regardless of case, gets that spelling (spelling.h);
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
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/cleanup.h"
#include "platform/posix/copy.h"
#include "platform/posix/delayed_moves.h"
#include "platform/posix/flush.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"
#include "platform/posix/spelling.h"
#include "platform/posix/text.h"

namespace {

const DWORD KnownFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT |
                         MOVEFILE_WRITE_THROUGH | MOVEFILE_CREATE_HARDLINK | MOVEFILE_FAIL_IF_NOT_TRACKABLE;

// Whether the name holds the file looked at (a link as a link).
bool Holds(int folder, const char* name, const struct stat& looked)
{
    struct stat atName;
    return fstatat(folder, name, &atName, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(looked, atName);
}

// A rename on storage: the file under its new name, then both folders. The
// file is held by a handle to the entry itself, so that a name swapped
// meanwhile can lead the flush to no device.
int SyncRename(const Named& from, const Named& to)
{
    int handle = openat(to.folder, to.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int error = handle >= 0 ? FlushMoved(handle, to) : errno;
    if (error == 0) {
        error = FlushFolder(to, handle);
    }
    if (handle >= 0) {
        close(handle);
    }
    return error != 0 || InOneFolder(from, to) ? error : FlushFolder(from, -1);
}

// The rename itself. Without replace: refused if the destination exists.
// With replace: rename, but a directory replaces nothing and is replaced by
// nothing.
int Rename(const Named& from, const Named& to, const struct stat& looked, bool replace)
{
    struct stat found;
    bool exists = fstatat(to.folder, to.name, &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (SameName(from, to)) {
            return 0;
        }
        // Spellings matter only where the destination already finds an
        // entry in the same folder.
        if (InOneFolder(from, to) && SpellingsDiffer(to.folder, from.name, to.name)) {
            return RenameBySpelling(to.folder, from.name, to.name, replace, looked);
        }
        if (SameFile(found, looked)) {
            return EEXIST; // another name of the same file
        }
        if (replace && S_ISDIR(found.st_mode)) {
            return S_ISDIR(looked.st_mode) ? EEXIST : EISDIR;
        }
    }
    int error;
    if (replace && !S_ISDIR(looked.st_mode)) {
        error = renameat(from.folder, from.name, to.folder, to.name) == 0 ? 0 : errno;
    } else {
        error = PlaceWithoutReplacing(from.folder, from.name, to.folder, to.name);
    }
    if (error == 0 && exists) {
        error = KeepAskedSpelling(to.folder, to.name);
    }
    return error;
}

int HardLink(const Named& from, const Named& to, const struct stat& looked, bool replace)
{
    if (SameName(from, to)) {
        return 0;
    }
    if (!replace) {
        return linkat(from.folder, from.name, to.folder, to.name, 0) == 0 ? 0 : errno;
    }
    int error = 0;
    char temporary[256];
    struct stat made;
    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    sigset_t unblocked;
    while (error == 0) {
        TemporaryName(to.name, temporary, sizeof temporary);
        BlockCleanupSignals(&unblocked);
        bool linked = linkat(from.folder, from.name, to.folder, temporary, 0) == 0;
        if (linked && fstatat(to.folder, temporary, &made, AT_SYMLINK_NOFOLLOW) == 0) {
            SetPendingRemoval(PendingTemporary, to.folder, temporary, made);
        } else if (linked) {
            error = errno;
            unlinkat(to.folder, temporary, 0);
        } else if (errno != EEXIST) {
            error = errno;
        }
        UnblockCleanupSignals(&unblocked);
        if (linked) {
            break;
        }
    }
    if (error == 0) {
        if (!Holds(to.folder, temporary, looked)) {
            error = EBUSY;
        } else if (renameat(to.folder, temporary, to.folder, to.name) != 0) {
            error = errno;
        }
        // A rename onto another name of the same file does nothing; the
        // temporary link is still there then.
        BlockCleanupSignals(&unblocked);
        int ignored = RemoveIfOurs(to.folder, temporary, made);
        (void)ignored;
        ClearPending(PendingTemporary);
        UnblockCleanupSignals(&unblocked);
    }
    RestoreHandlers(&handlers);
    return error;
}

int MoveNamed(const Named& from, const Named& to, DWORD flags)
{
    bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    struct stat looked;
    if (fstatat(from.folder, from.name, &looked, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if ((from.folderOnly || to.folderOnly) && !S_ISDIR(looked.st_mode)) {
        return ENOTDIR; // a name given with a slash at its end names a folder
    }
    int error;
    if (flags & MOVEFILE_CREATE_HARDLINK) {
        error = HardLink(from, to, looked, replace);
        if (error == 0 && writeThrough) {
            error = FlushFolder(to, -1);
        }
    } else {
        error = Rename(from, to, looked, replace);
        if (error == 0 && writeThrough) {
            error = SyncRename(from, to);
        }
    }
    if (error == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
        error = CopyAcross(from, to, looked, flags);
    }
    return error;
}

int Move(const char* source, const char* destination, DWORD flags)
{
    Named from, to;
    int error = OpenNamed(source, &from);
    if (error != 0) {
        return error;
    }
    error = OpenNamed(destination, &to, &from);
    if (error == 0) {
        error = MoveNamed(from, to, flags);
        CloseNamed(&to);
    }
    CloseNamed(&from);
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
