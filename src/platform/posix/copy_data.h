// How the bytes of a file go from one to another: the kernel's own copy,
// a pipe of ours, sendfile, or reads and writes, whichever the two file
// systems take; holes kept.
#pragma once

#include <sys/stat.h>

// Copies the data of source (open as in) into out, from the start,
// leaving its holes as holes. Returns 0 or an errno value.
int CopyData(int in, int out, const struct stat& source);
