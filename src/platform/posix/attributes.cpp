#include "platform/posix/attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// What a file system says when it cannot hold an attribute at all.
bool CannotHold(int error)
{
    // ENOTSUP and EOPNOTSUPP are one value on Linux.
    return error == EOPNOTSUPP || error == ENOSYS || error == EPERM;
}

// Extended attributes the destination cannot hold, or may not be given by
// this user, are left behind; any other failure fails the copy.
int CopyAttributes(int in, int out)
{
    ssize_t size = flistxattr(in, nullptr, 0);
    if (size <= 0) {
        return size == 0 || errno == ENOTSUP ? 0 : errno;
    }
    char* names = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    if (names == nullptr) {
        return ENOMEM;
    }
    int error = 0;
    size = flistxattr(in, names, static_cast<std::size_t>(size));
    if (size < 0) {
        error = errno;
    }
    char* value = nullptr;
    for (ssize_t at = 0; error == 0 && at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        ssize_t length = fgetxattr(in, name, nullptr, 0);
        char* grown =
            length >= 0 ? static_cast<char*>(std::realloc(value, static_cast<std::size_t>(length) + 1)) : nullptr;
        if (length < 0 || grown == nullptr) {
            error = length < 0 ? errno : ENOMEM;
            break;
        }
        value = grown;
        length = fgetxattr(in, name, value, static_cast<std::size_t>(length));
        bool failed = length < 0 || (fsetxattr(out, name, value, static_cast<std::size_t>(length), 0) != 0 &&
                                     !CannotHold(errno) && errno != EACCES);
        if (failed) {
            error = errno;
        }
    }
    std::free(value);
    std::free(names);
    return error;
}

// fstat as the file system has it now: a FUSE mount may otherwise answer
// from attributes it kept from before the file was last renamed or set.
int FreshStat(int fd, struct stat* now)
{
    struct statx fresh;
    int ignored = statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh);
    (void)ignored; // where it fails, fstat answers as before
    return fstat(fd, now) == 0 ? 0 : errno;
}

bool Unchanged(const struct stat& before, const struct stat& after)
{
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

bool SameTimes(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_atim.tv_sec == b.st_atim.tv_sec && a.st_atim.tv_nsec == b.st_atim.tv_nsec;
}

// made: the copy as it was created. A user's own file usually has the owner
// and group it is created with, and each call costs a round trip on a
// network file system.
void CopyOwner(int out, const struct stat& source, const struct stat& made)
{
    if (made.st_uid == source.st_uid && made.st_gid == source.st_gid) {
        return;
    }
    if (fchown(out, source.st_uid, source.st_gid) != 0) {
        int ignored = fchown(out, static_cast<uid_t>(-1), source.st_gid); // the group, where allowed
        (void)ignored;
    }
}

// Owner, mode and times of a link or FIFO made in place of the source.
int CopySpecialMetadata(int folder, const char* temporary, const struct stat& source)
{
    if (fchownat(folder, temporary, source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        int ignored = fchownat(folder, temporary, static_cast<uid_t>(-1), source.st_gid, AT_SYMLINK_NOFOLLOW);
        (void)ignored;
    }
    if (!S_ISLNK(source.st_mode) && fchmodat(folder, temporary, source.st_mode & 07777, 0) != 0 && !CannotHold(errno)) {
        return errno;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (utimensat(folder, temporary, times, AT_SYMLINK_NOFOLLOW) != 0 && !CannotHold(errno)) {
        return errno;
    }
    return 0;
}
