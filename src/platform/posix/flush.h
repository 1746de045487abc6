// Putting a move on storage, through the descriptors the move holds.
#pragma once

#include "platform/posix/paths.h"

// fsync of an open file or folder. On the kernel's FAT the flush of one
// file or folder writes its entry or its clusters apart from the changes
// that belong with them (a moved file's new entry is filled in only with
// the file; a removed file's clusters are freed apart from its entry), and
// a cut after it finds them apart: there the whole file system is flushed.
// A file system that cannot sync (EINVAL) is no failure.
int FlushFile(int fd);

// The folder of a name, through the descriptor opened at the start; where
// this user may not read the folder, the whole file system through another
// descriptor on it (other, or -1), else every file system. Never skipped.
int FlushFolder(const Named& named, int other);

// A file or folder just given a name, held as an O_PATH handle: flushed
// through itself (FAT writes its size and first cluster into its new entry
// only with the file), or, where this user may not open it, the file system
// the name is on. Other kinds of entry are left to the folder's flush.
int FlushMoved(int handle, const Named& named);
