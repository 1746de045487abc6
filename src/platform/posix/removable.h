// Whether a file may be removed by this process, asked before a move that
// would otherwise end with the source left beside its copy.
#pragma once

#include <sys/stat.h>

// The error the removal of source (open as in, or -1) would give, or 0.
int CheckRemovable(const char* source, const struct stat& sourceStat, int in);
