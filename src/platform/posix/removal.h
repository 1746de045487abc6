// Removing a name only while it holds the file meant.
#pragma once

#include <sys/stat.h>

// Removes folder/name if it holds the file expected (a file, link or FIFO,
// never a folder). There is no removal by descriptor, and another program
// may rename its own file onto the name at any moment: the name is first
// moved to a private name in the same folder, looked at there and removed
// only if it is the file expected; another file is given its name back,
// without replacing anything, and EBUSY returned. With in (the file's open
// descriptor), the file is looked at once more while it is aside, where no
// program finds it by name any more: written to since expected was looked
// at (its size or modification time changed), it goes back, EBUSY; and in
// is closed before the removal (NFS would keep an open file that is
// removed under a name of its own). Returns 0 or an errno value; the
// cleanup signals wait until it is done.
int RemoveExactly(int folder, const char* name, const struct stat& expected, int* in = nullptr);
