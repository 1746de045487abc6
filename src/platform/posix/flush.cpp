#include "platform/posix/flush.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool OnFat(int fd)
{
    struct statfs where;
    return fstatfs(fd, &where) == 0 && where.f_type == MSDOS_SUPER_MAGIC;
}

int Result(int result)
{
    if (result == 0) {
        return 0;
    }
    int error = errno;
    return error == EINVAL || error == ENOTSUP || error == ENOSYS ? 0 : error;
}

// The whole file system of fd: through fd, or where it only finds (an
// O_PATH handle of a file), through the file reopened; else every one.
int FlushWhole(int fd)
{
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_PATH) == 0) {
        return Result(syncfs(fd));
    }
    struct stat entry;
    if (flags >= 0 && fstat(fd, &entry) == 0 && S_ISREG(entry.st_mode)) {
        const int ways[] = {O_RDONLY, O_WRONLY};
        for (int access : ways) {
            int opened = Reopen(fd, access | O_NONBLOCK | O_NOCTTY);
            if (opened >= 0) {
                int error = Result(syncfs(opened));
                close(opened);
                return error;
            }
        }
    }
    sync();
    return 0;
}

} // namespace

int FlushFile(int fd)
{
    return Result(OnFat(fd) ? syncfs(fd) : fsync(fd));
}

int FlushFolder(const Named& named, int other)
{
    if (named.readable) {
        return FlushFile(named.folder);
    }
    return FlushWhole(other);
}

int FlushMoved(int handle, const Named& named)
{
    struct stat entry;
    if (fstat(handle, &entry) != 0) {
        return errno;
    }
    if (!S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
        return 0; // opening a device or FIFO has effects of its own
    }
    int fd = Reopen(handle, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return FlushWhole(named.readable ? named.folder : -1);
    }
    int error = FlushFile(fd);
    close(fd);
    return error;
}
