#include "platform/posix/spelling.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/cleanup.h"
#include "platform/posix/paths.h"
#include "platform/posix/place.h"

namespace {

// How long, in milliseconds, the mount that holds folder may answer a
// lookup of a name from its caches after the name is gone: a network
// client's attribute cache (actimeo, or acdirmax, in its options), and a
// second more; 0 where it names none, at most ten seconds.
long CachePatience(int folder)
{
    struct stat where;
    FILE* mounts = fstat(folder, &where) == 0 ? std::fopen("/proc/self/mountinfo", "re") : nullptr;
    long seconds = 0;
    if (mounts == nullptr) {
        return 0;
    }
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, " %u:%u ", major(where.st_dev), minor(where.st_dev));
    char line[4096];
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        const char* device = std::strstr(line, wanted);
        const char* options = device != nullptr ? std::strstr(line, " - ") : nullptr;
        if (options == nullptr || device > options) {
            continue;
        }
        const char* keys[] = {"actimeo=", "acdirmax="};
        for (const char* key : keys) {
            if (const char* at = std::strstr(options, key); at != nullptr) {
                long value = std::atol(at + std::strlen(key));
                seconds = value > seconds ? value : seconds;
            }
        }
        break;
    }
    std::fclose(mounts);
    return seconds > 0 ? (seconds < 10 ? seconds : 10) * 1000 + 1000 : 0;
}

void Pause(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool Finds(int folder, const char* name)
{
    struct stat found;
    return fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) == 0;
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

// The name listed before (in before) that is gone now, other than
// temporary: the spelling the folder gave the entry just moved. Left as it
// is where no single name is.
void ListedSpelling(int folder, const char* before, const char* temporary, char* spelling, std::size_t size)
{
    char* after = before != nullptr ? ListFolder(folder) : nullptr;
    if (after == nullptr) {
        return;
    }
    const char* gone = nullptr;
    int count = 0;
    for (const char* entry = before; *entry != 0; entry += std::strlen(entry) + 1) {
        if (!ListHolds(after, entry) && std::strcmp(entry, temporary) != 0) {
            gone = entry;
            ++count;
        }
    }
    if (count == 1 && std::strlen(gone) < size) {
        std::memcpy(spelling, gone, std::strlen(gone) + 1);
    }
    std::free(after);
}

// The second step, temporary to to, and the record that the entry is no
// longer at temporary, as one step for the cleanup signals. EEXIST where
// to is another entry and replace is not set; *replaced where it was.
int TakeSpelling(int folder, const char* temporary, const char* to, long patience, bool replace, bool* replaced)
{
    *replaced = false;
    bool waited = false;
    for (int tries = 0;; ++tries) {
        sigset_t unblocked;
        BlockCleanupSignals(&unblocked);
        // A lookup could still find a name the driver no longer has (FUSE
        // keeps found names for a while); creating and renaming ask anew.
        int error = PlaceWithoutReplacing(folder, temporary, folder, to, PlaceByRenaming);
        if (error == 0 && !Respelled(folder, temporary, to)) {
            error = EEXIST; // the entry is still at the temporary name
        }
        if (error == 0) {
            ClearPending(PendingTemporary);
        }
        UnblockCleanupSignals(&unblocked);
        if (error != EEXIST) {
            return error;
        }
        if (!Finds(folder, to)) {
            if (tries < 100) {
                continue; // gone meanwhile
            }
        } else if (!waited && patience > 0) {
            // A client that keeps what it looked up (SMB mounted with its
            // attribute cache) may still take to for the file it found
            // under that spelling before the first step, under a number of
            // its own; it lets go once its cache time has passed. Only the
            // name is looked at until then: a rename tried meanwhile asks
            // about the file and keeps it.
            for (long spent = 0; spent < patience && Finds(folder, to); spent += 50) {
                Pause(50);
            }
            waited = true;
            continue;
        }
        if (!replace) {
            return EEXIST;
        }
        BlockCleanupSignals(&unblocked);
        error = renameat(folder, temporary, folder, to) == 0 ? 0 : errno;
        if (error == 0) {
            ClearPending(PendingTemporary);
            *replaced = true;
        }
        UnblockCleanupSignals(&unblocked);
        return error;
    }
}

} // namespace

bool SpellingsDiffer(int folder, const char* from, const char* to)
{
    char* list = ListFolder(folder);
    bool differ = list != nullptr && !(ListHolds(list, from) && ListHolds(list, to));
    std::free(list);
    return differ;
}

int RenameBySpelling(int folder, const char* from, const char* to, bool replace, const struct stat& source)
{
    replace = replace && !S_ISDIR(source.st_mode); // a folder replaces nothing
    char* before = ListFolder(folder);
    CleanupHandlers handlers;
    InstallCleanup(&handlers);
    char temporary[256];
    char original[256];
    std::snprintf(original, sizeof original, "%s", from);
    // How long a client's cache may still find the file under a name it has
    // just left.
    const long patience = CachePatience(folder);
    // The entry moved is held to the one looked at where both looks are by
    // one name: a client may give a file found under another spelling a
    // number of its own (SMB with its caches, FUSE drivers).
    const bool asListed = before == nullptr || ListHolds(before, from);
    sigset_t unblocked;
    int error = 0;
    struct stat moved = source;
    do {
        TemporaryName(to, temporary, sizeof temporary);
        BlockCleanupSignals(&unblocked);
        error = PlaceWithoutReplacing(folder, from, folder, temporary, PlaceByRenaming);
        if (error == 0) {
            if (fstatat(folder, temporary, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
                moved = source;
            }
            ListedSpelling(folder, before, temporary, original, sizeof original);
            SetPendingRenameBack(PendingTemporary, folder, temporary, original, patience);
        }
        UnblockCleanupSignals(&unblocked);
    } while (error == EEXIST);
    std::free(before);

    if (error == 0) {
        bool atTemporary = true;
        if (asListed && !SameFile(moved, source)) {
            error = EBUSY; // another file took from's name since it was looked at
        } else {
            bool replaced = false;
            error = TakeSpelling(folder, temporary, to, patience, replace, &replaced);
            atTemporary = error != 0;
            if (error == 0 && replaced) {
                error = KeepAskedSpelling(folder, to);
            }
        }
        if (atTemporary) {
            BlockCleanupSignals(&unblocked);
            if (int undone = RenameBack(folder, temporary, original, patience); undone != 0) {
                error = undone;
            }
            ClearPending(PendingTemporary);
            UnblockCleanupSignals(&unblocked);
        }
    }
    RestoreHandlers(&handlers);
    return error;
}

int KeepAskedSpelling(int folder, const char* name)
{
    struct stat entry;
    if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (FolderHolds(folder, name) || RenameBySpelling(folder, name, name, false, entry) == 0) {
        return 0;
    }
    return fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno; // it keeps the old spelling
}
