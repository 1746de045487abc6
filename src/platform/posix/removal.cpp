#include "platform/posix/removal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/attributes.h"
#include "platform/posix/cleanup.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"

namespace {

// Whether the open file was written to since it was looked at as expected.
// Its status change time is no sign: the move aside changed it; nor is its
// modification time through FUSE, where some drivers set it anew on a
// rename (FAT): there only its size tells.
bool WrittenSince(int in, const struct stat& expected)
{
    struct stat now;
    struct statfs where;
    if (FreshStat(in, &now) != 0 || now.st_size != expected.st_size) {
        return true;
    }
    bool renameKeepsTimes = fstatfs(in, &where) == 0 && where.f_type != FUSE_SUPER_MAGIC;
    return renameKeepsTimes &&
           (now.st_mtim.tv_sec != expected.st_mtim.tv_sec || now.st_mtim.tv_nsec != expected.st_mtim.tv_nsec);
}

} // namespace

int RemoveExactly(int folder, const char* name, const struct stat& expected, int* in)
{
    sigset_t unblocked;
    BlockCleanupSignals(&unblocked);
    char aside[256];
    int error;
    do {
        TemporaryName(name, aside, sizeof aside);
        error = PlaceWithoutReplacing(folder, name, folder, aside, PlaceByRenaming);
    } while (error == EEXIST);
    if (error == 0) {
        struct stat now;
        if (fstatat(folder, aside, &now, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        } else if (!SameFile(now, expected) || S_ISDIR(now.st_mode) ||
                   (in != nullptr && *in >= 0 && WrittenSince(*in, expected))) {
            error = EBUSY; // another file has taken the name, or the file was written to after it was copied
        } else {
            if (in != nullptr && *in >= 0) {
                close(*in);
                *in = -1;
            }
            if (unlinkat(folder, aside, 0) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            int ignored = RenameBack(folder, aside, name);
            (void)ignored; // where even that fails, the file keeps the private name: nothing is lost
        }
    }
    UnblockCleanupSignals(&unblocked);
    return error;
}
