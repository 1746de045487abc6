// The signal cleanup of the entries a move makes for a moment: a temporary
// copy, a name reserved, a file under a temporary name. While one exists,
// SIGHUP, SIGINT, SIGQUIT and SIGTERM first undo it, then end the process by
// that signal, so that an interrupted move leaves nothing behind.
#pragma once

#include <signal.h>
#include <sys/stat.h>

enum PendingSlot { PendingTemporary, PendingReservation, PendingKept, PendingSlotCount };

struct CleanupHandlers {
    struct sigaction previous[4];
    bool installed[4];
};

// Handlers for the signals that end a process; a signal the caller ignores
// (nohup) stays ignored. Restore puts back what was there.
void InstallCleanup(CleanupHandlers* handlers);
void RestoreHandlers(CleanupHandlers* handlers);

// Around making an entry and recording it, so that no signal falls between.
void BlockCleanupSignals(sigset_t* previous);
void UnblockCleanupSignals(const sigset_t* previous);

// The entry folder/name, made as made: removed if it still is that entry.
void SetPendingRemoval(PendingSlot slot, int folder, const char* name, const struct stat& made);
// The entry folder/name, once called original: renamed back, never over an
// entry that took that name (as RenameBack does, with patience).
void SetPendingRenameBack(PendingSlot slot, int folder, const char* name, const char* original, long patience);
// The entry folder/name, an old file kept aside while its name holds a
// copy: renamed back over the copy.
void SetPendingRestore(PendingSlot slot, int folder, const char* name, const char* original);
void ClearPending(PendingSlot slot);

// Renames folder/name back to original, never over an entry that took that
// name (a plain rename only where the file system cannot refuse one and
// original is free). With patience (milliseconds), a refusal because the
// name still finds an entry waits, up to that long, for a client's cache
// that has not yet seen the entry leave that name, and tries once more.
// Returns 0 or an errno value. Safe in a signal handler.
int RenameBack(int folder, const char* name, const char* original, long patience = 0);

// Removes folder/name if it still is the entry made, never another one that
// took its name meanwhile. Returns 0 (also where the name is gone or holds
// another entry) or the errno value of a look or removal that failed. Safe
// in a signal handler.
int RemoveIfOurs(int folder, const char* name, const struct stat& made);
