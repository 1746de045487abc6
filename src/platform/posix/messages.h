// What the stand-in's last error carries besides its code.
#pragma once

#include "platform/posix/win32_standin.h"

// The code of an error (an errno value) whose description is followed by a
// note: where a failed move left something the user must find (an old file
// under a temporary name), the report says where. It carries the bit
// Windows keeps for codes of an application's own (1 << 29); one note is
// kept, the last.
DWORD NotedError(int error, const char* note);
