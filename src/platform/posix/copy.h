// A move across file systems, as a copy and a removal.
#pragma once

#include <sys/stat.h>

#include "platform/posix/paths.h"
#include "platform/posix/win32_standin.h"

// Copies the source (from, as looked at) into a temporary entry beside the
// destination (data with its holes, owner where allowed, extended
// attributes, mode, times), puts it in place (without replacing, unless
// MOVEFILE_REPLACE_EXISTING), then removes the source. A source that could
// not be removed is refused before anything is copied. Until the copy is in
// place any failure removes the temporary entry and leaves the source and
// an old destination as they were. Returns 0 or an error code (an errno
// value, or a noted one that says where an old file was left).
int CopyAcross(const Named& from, const Named& to, const struct stat& looked, DWORD flags);
