#include "platform/posix/cleanup.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/paths.h"

namespace {

const int CleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
const int CleanupSignalCount = sizeof CleanupSignals / sizeof CleanupSignals[0];

enum PendingAction { RemoveEntry, RenameEntryBack, RestoreOver };

// Set and cleared only with the signals blocked; read by the handler.
struct Pending {
    volatile sig_atomic_t folder;
    PendingAction action;
    char name[256];
    char original[256];
    struct stat made;
    long patience;
};

Pending pending[PendingSlotCount] = {
    {-1, RemoveEntry, {}, {}, {}, 0}, {-1, RemoveEntry, {}, {}, {}, 0}, {-1, RemoveEntry, {}, {}, {}, 0}};

void CopyName(char* to, const char* from)
{
    std::size_t i = 0;
    for (; i < 255 && from[i] != 0; ++i) {
        to[i] = from[i];
    }
    to[i] = 0;
}

// The newest entry first: a name reserved for a step is given up before a
// file is renamed back to a spelling that the reservation may hold.
const PendingSlot UndoOrder[PendingSlotCount] = {PendingReservation, PendingTemporary, PendingKept};

void UndoAndDie(int signal)
{
    for (PendingSlot slot : UndoOrder) {
        Pending& entry = pending[slot];
        int folder = entry.folder;
        if (folder < 0) {
            continue;
        }
        if (entry.action == RemoveEntry) {
            RemoveIfOurs(folder, entry.name, entry.made);
        } else if (entry.action == RenameEntryBack) {
            RenameBack(folder, entry.name, entry.original, entry.patience);
        } else {
            renameat(folder, entry.name, folder, entry.original);
        }
    }
    // Die of the signal itself, so that the exit status tells what happened.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

} // namespace

void InstallCleanup(CleanupHandlers* handlers)
{
    struct sigaction cleanup = {};
    cleanup.sa_handler = UndoAndDie;
    sigfillset(&cleanup.sa_mask);
    for (int i = 0; i < CleanupSignalCount; ++i) {
        handlers->installed[i] = sigaction(CleanupSignals[i], nullptr, &handlers->previous[i]) == 0 &&
                                 handlers->previous[i].sa_handler != SIG_IGN &&
                                 sigaction(CleanupSignals[i], &cleanup, nullptr) == 0;
    }
}

void RestoreHandlers(CleanupHandlers* handlers)
{
    for (int i = 0; i < CleanupSignalCount; ++i) {
        if (handlers->installed[i]) {
            sigaction(CleanupSignals[i], &handlers->previous[i], nullptr);
        }
    }
}

void BlockCleanupSignals(sigset_t* previous)
{
    sigset_t block;
    sigemptyset(&block);
    for (int signal : CleanupSignals) {
        sigaddset(&block, signal);
    }
    sigprocmask(SIG_BLOCK, &block, previous);
}

void UnblockCleanupSignals(const sigset_t* previous)
{
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

void SetPendingRemoval(PendingSlot slot, int folder, const char* name, const struct stat& made)
{
    CopyName(pending[slot].name, name);
    pending[slot].made = made;
    pending[slot].action = RemoveEntry;
    pending[slot].folder = folder;
}

void SetPendingRenameBack(PendingSlot slot, int folder, const char* name, const char* original, long patience)
{
    CopyName(pending[slot].name, name);
    CopyName(pending[slot].original, original);
    pending[slot].patience = patience;
    pending[slot].action = RenameEntryBack;
    pending[slot].folder = folder;
}

void SetPendingRestore(PendingSlot slot, int folder, const char* name, const char* original)
{
    CopyName(pending[slot].name, name);
    CopyName(pending[slot].original, original);
    pending[slot].action = RestoreOver;
    pending[slot].folder = folder;
}

void ClearPending(PendingSlot slot)
{
    pending[slot].folder = -1;
}

namespace {

bool Finds(int folder, const char* name)
{
    struct stat found;
    return fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

int RenameBack(int folder, const char* name, const char* original, long patience)
{
    for (long waited = 0;;) {
        if (renameat2(folder, name, folder, original, RENAME_NOREPLACE) == 0) {
            return 0;
        }
        int error = errno;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            if (!Finds(folder, original) && errno == ENOENT) {
                return renameat(folder, name, folder, original) == 0 ? 0 : errno;
            }
            error = EEXIST;
        }
        if (error != EEXIST || waited >= patience) {
            return error;
        }
        // A client's cache may still find the name the entry has just
        // left; only the name is looked at until it lets go (a rename
        // tried meanwhile would ask about the file and keep it).
        while (waited < patience && Finds(folder, original)) {
            struct timespec pause = {0, 50L * 1000 * 1000};
            nanosleep(&pause, nullptr);
            waited += 50;
        }
        waited = patience;
    }
}

int RemoveIfOurs(int folder, const char* name, const struct stat& made)
{
    struct stat now;
    if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!SameFile(now, made)) {
        return 0; // another entry has the name now: not ours to remove
    }
    return unlinkat(folder, name, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}
