#include "platform/posix/removable.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool MayOverrideOwnership()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether the file's flags forbid removing it (or, for a folder, removing
// anything from it).
bool Unremovable(int fd)
{
    int flags = 0;
    return fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

} // namespace

// Whether this process could remove the source once it is copied; the
// error the removal would give, or 0. A move that could only end with the
// source left beside its copy is refused before anything is copied. Asked
// of the folder as opened at the start.
int CheckRemovable(const Named& source, const struct stat& sourceStat, int in)
{
    if (faccessat(source.folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return errno;
    }
    const struct stat& folder = source.at;
    if ((folder.st_mode & S_ISVTX) != 0 && geteuid() != sourceStat.st_uid && geteuid() != folder.st_uid &&
        !MayOverrideOwnership()) {
        return EPERM; // a sticky folder keeps others' files
    }
    if (Unremovable(in)) {
        return EPERM; // a flag keeps this one
    }
    int fd = openat(source.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool kept = Unremovable(fd);
    if (fd >= 0) {
        close(fd);
    }
    return kept ? EPERM : 0;
}
