// A move across file systems, as a copy and a removal.
#pragma once

#include "platform/posix/win32_standin.h"

// Copies source into a temporary entry beside destination (data with its
// holes, owner where allowed, mode, extended attributes, times), puts it in
// place (without replacing, unless MOVEFILE_REPLACE_EXISTING), then removes
// the source. A source that could not be removed is refused before anything
// is copied. Until the copy is in place any failure removes the temporary
// entry and leaves the source and an old destination as they were. Returns 0
// or an errno value.
int CopyAcross(const char* source, const char* destination, DWORD flags);
