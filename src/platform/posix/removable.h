// Whether a file may be removed by this process, asked before a move that
// would otherwise end with the source left beside its copy.
#pragma once

#include <sys/stat.h>

#include "platform/posix/paths.h"

// The error the removal of the source (its folder as opened, the file as
// sourceStat, open as in or -1) would give, or 0.
int CheckRemovable(const Named& source, const struct stat& sourceStat, int in);
