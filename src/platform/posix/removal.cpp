#include "platform/posix/removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/cleanup.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"

int RemoveExactly(int folder, const char* name, const struct stat& expected)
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
        } else if (!SameFile(now, expected) || S_ISDIR(now.st_mode)) {
            error = EBUSY; // another file has taken the name
        } else if (unlinkat(folder, aside, 0) != 0) {
            error = errno;
        }
        if (error != 0) {
            int ignored = RenameBack(folder, aside, name);
            (void)ignored; // where even that fails, the file keeps the private name: nothing is lost
        }
    }
    UnblockCleanupSignals(&unblocked);
    return error;
}
