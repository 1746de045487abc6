#include "platform/posix/attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/acl.h"
#include "platform/posix/paths.h"

namespace {

const char AccessAcl[] = "system.posix_acl_access";

// One attribute of in given to out, its value left in *value (*length
// bytes). *heldNot where the destination cannot hold it (or this user may
// not give it): left behind.
int CopyOne(int in, int out, const char* name, char** value, ssize_t* length, bool* heldNot)
{
    *heldNot = false;
    *length = 0;
    ssize_t size = fgetxattr(in, name, nullptr, 0);
    if (size < 0) {
        return errno == ENODATA ? 0 : errno; // gone meanwhile
    }
    char* grown = static_cast<char*>(std::realloc(*value, static_cast<std::size_t>(size) + 1));
    if (grown == nullptr) {
        return ENOMEM;
    }
    *value = grown;
    size = fgetxattr(in, name, *value, static_cast<std::size_t>(size));
    if (size < 0) {
        return errno == ERANGE ? EBUSY : errno; // it grew meanwhile
    }
    *length = size;
    if (fsetxattr(out, name, *value, static_cast<std::size_t>(size), 0) == 0) {
        return 0;
    }
    *heldNot = CannotHold(errno) || errno == E2BIG; // E2BIG: no room for one so large there
    return *heldNot ? 0 : errno;
}

bool IsO_Path(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) != 0;
}

} // namespace

// What a file system says when it cannot hold an attribute at all, or this
// user may not give it (an owner, a trusted or security attribute).
bool CannotHold(int error)
{
    // ENOTSUP and EOPNOTSUPP are one value on Linux.
    return error == EOPNOTSUPP || error == ENOSYS || error == EPERM;
}

int CopyAttributes(int in, int out, int* groupRights)
{
    *groupRights = 7;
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
        error = errno == ERANGE ? EBUSY : errno;
    }
    char* value = nullptr;
    ssize_t length = 0;
    bool haveAcl = false, heldNot = false;
    for (ssize_t at = 0; error == 0 && at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        if (std::strcmp(names + at, AccessAcl) == 0) {
            haveAcl = true;
        } else {
            error = CopyOne(in, out, names + at, &value, &length, &heldNot);
        }
    }
    if (error == 0 && haveAcl) {
        error = CopyOne(in, out, AccessAcl, &value, &length, &heldNot);
        if (error == 0 && heldNot) {
            int rights = GroupClassRights(value, static_cast<std::size_t>(length));
            *groupRights = rights >= 0 ? rights : 0; // a list not understood: nothing for the group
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
Carried CopyOwner(int fd, const struct stat& source, const struct stat& made)
{
    Carried carried = {made.st_uid == source.st_uid, made.st_gid == source.st_gid};
    if (carried.owner && carried.group) {
        return carried;
    }
    if (fchownat(fd, "", source.st_uid, source.st_gid, AT_EMPTY_PATH) == 0) {
        return {true, true};
    }
    // The group alone, where this user belongs to it.
    carried.group = carried.group || fchownat(fd, "", static_cast<uid_t>(-1), source.st_gid, AT_EMPTY_PATH) == 0;
    return carried;
}

mode_t CarriedMode(mode_t source, Carried carried, int groupRights)
{
    mode_t mode = source & 07777;
    if (!carried.owner) {
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (!carried.group) {
        mode &= ~static_cast<mode_t>(S_ISGID);
        mode &= ~static_cast<mode_t>(070 & ~((mode & 07) << 3));
    }
    return mode & ~static_cast<mode_t>(070 & ~((groupRights & 07) << 3));
}

int SetTimes(int fd, const struct timespec times[2])
{
    if (!IsO_Path(fd)) {
        return futimens(fd, times) == 0 ? 0 : errno;
    }
    if (utimensat(fd, "", times, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno != EINVAL) {
        return errno;
    }
    // A kernel without AT_EMPTY_PATH here: the handle's own way to the
    // file, which leads to the link itself, not to what it names.
    char path[32];
    DescriptorPath(fd, path, sizeof path);
    return utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : errno;
}

int CopySpecialMetadata(int fd, const struct stat& source, const struct stat& made)
{
    Carried carried = CopyOwner(fd, source, made);
    if (!S_ISLNK(source.st_mode) && fchmod(fd, CarriedMode(source.st_mode, carried, 7)) != 0 && !CannotHold(errno)) {
        return errno;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    int error = SetTimes(fd, times);
    return error == 0 || CannotHold(error) ? 0 : error;
}
