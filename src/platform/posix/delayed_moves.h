// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT: the move is added to the
// list the system keeps for its next start (pending_store.h), where
// repath-pending carries it out. Nothing is moved now.
#pragma once

#include "platform/posix/win32_standin.h"

// As the Win32 call records a move: an empty name is refused (ENOENT, as
// Windows' "path not found"), a relative one is taken from the working
// folder, the rest is not looked at until the start; only whoever may write
// the list records (EACCES otherwise, as Windows refuses one who is no
// administrator). Sets the last error on failure.
BOOL RecordDelayedMove(LPCWSTR existing, LPCWSTR destination, DWORD flags);
