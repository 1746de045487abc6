#include "platform/posix/place.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/cleanup.h"
#include "platform/posix/paths.h"
#include "platform/posix/removal.h"

namespace {

// What a file system says when it has no such way at all.
bool Unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; // ENOTSUP is EOPNOTSUPP here
}

// The old name dropped only while it holds the file linked: another file
// renamed onto it meanwhile is not removed. Where that happened once the
// file had its new name, it is moved all the same; where it happened
// before, the other file was linked and that link goes again.
int LinkThenUnlink(int fromFolder, const char* from, int toFolder, const char* to)
{
    struct stat source;
    if (fstatat(fromFolder, from, &source, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    // A signal between the link and the removal would leave both names.
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    int error = linkat(fromFolder, from, toFolder, to, 0) == 0 ? 0 : errno;
    if (error == 0 && (error = RemoveExactly(fromFolder, from, source)) != 0) {
        struct stat atTo = {}, atFrom = {};
        bool atToFound = fstatat(toFolder, to, &atTo, AT_SYMLINK_NOFOLLOW) == 0;
        bool linkedSource = atToFound && SameFile(atTo, source);
        if (error == EBUSY && linkedSource) {
            error = 0;
        } else if (linkedSource || (atToFound && fstatat(fromFolder, from, &atFrom, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    SameFile(atTo, atFrom))) {
            int ignored = RemoveIfOurs(toFolder, to, atTo); // both names would stay: take back the new one
            (void)ignored;
        }
    }
    UnblockCleanupSignals(&unblocked);
    return error;
}

int RenameOverReservation(int fromFolder, const char* from, int toFolder, const char* to, bool folder)
{
    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    int error = 0;
    struct stat reserved;
    if (folder) {
        if (mkdirat(toFolder, to, 0700) != 0 || fstatat(toFolder, to, &reserved, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        }
    } else {
        int fd = openat(toFolder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || fstat(fd, &reserved) != 0) {
            error = errno;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    if (error == 0) {
        SetPendingRemoval(PendingReservation, toFolder, to, reserved);
    }
    UnblockCleanupSignals(&unblocked);
    if (error != 0) {
        RestoreHandlers(&handlers);
        return error;
    }

    struct stat now;
    bool ours = fstatat(toFolder, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, reserved);
    if (!ours) {
        error = EEXIST; // the reservation was taken over: not ours to replace
    } else if (renameat(fromFolder, from, toFolder, to) != 0) {
        error = errno;
    }
    BlockCleanupSignals(&unblocked);
    if (error != 0) {
        RemoveIfOurs(toFolder, to, reserved);
    }
    ClearPending(PendingReservation);
    UnblockCleanupSignals(&unblocked);
    RestoreHandlers(&handlers);

    // A driver that cannot rename a folder over an empty one (FAT through
    // FUSE) cannot replace a folder at all: with the reservation gone, a
    // plain rename can only take a free name.
    if (folder && ours && error == EPERM) {
        if (faccessat(toFolder, to, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            return EEXIST;
        }
        return renameat(fromFolder, from, toFolder, to) == 0 ? 0 : errno;
    }
    return error;
}

} // namespace

int PlaceWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to, PlaceHow how)
{
    if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    int error = errno;
    if (!Unsupported(error)) {
        return error;
    }
    struct stat source;
    if (fstatat(fromFolder, from, &source, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    bool folder = S_ISDIR(source.st_mode);
    if (!folder && how == PlaceMayLink) {
        error = LinkThenUnlink(fromFolder, from, toFolder, to);
        // EPERM: no hard links here (FAT), or none for this user
        // (protected_hardlinks); EMLINK: this file has all it may have.
        if (error != EPERM && error != EMLINK && !Unsupported(error)) {
            return error;
        }
    }
    return RenameOverReservation(fromFolder, from, toFolder, to, folder);
}
