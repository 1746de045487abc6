// Names and folders, as the moves need them.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// A path split into its folder and its last name; the folder in storage of
// its own (free it), the name inside the path.
struct SplitPath {
    char* folder;
    const char* name;
};

bool Split(const char* path, SplitPath* split);

// Both paths split, or neither (nothing to free then).
bool SplitBoth(const char* a, const char* b, SplitPath* first, SplitPath* second);

// Whether the folders of two split paths are one folder, however spelled.
bool InOneFolder(const SplitPath& first, const SplitPath& second);

bool SameFile(const struct stat& a, const struct stat& b);

// Whether two paths name one entry of one folder, spelled alike.
bool SameName(const char* a, const char* b);

// Whether folder holds an entry spelled exactly name. Where a file system
// finds names regardless of case, this tells the entry from its other
// spellings.
bool FolderHolds(int folder, const char* name);

// A name for a temporary entry beside name that says what it is:
// ".<name>.repath-XXXXXX", cut to fit the longest name (size >= 256).
void TemporaryName(const char* name, char* temporary, std::size_t size);

// fsync of a folder, or of the folder of path; a folder this user may not
// read, or a file system that cannot sync a folder, is no failure. On FAT
// these flush the whole file system: a flush of one folder or file there
// can put half of a change on disk.
int SyncFolder(const char* folder);
int SyncFolderOf(const char* path);

// fsync of a file or folder just given a new name (name relative to
// folder, or AT_FDCWD): FAT writes a file's size and first cluster into its
// new folder entry only when it writes the file back, so a flush of the
// folder alone would put an entry of 0 bytes on disk. Other kinds of entry,
// and one this user may not read, are left as they are.
int SyncMoved(int folder, const char* name);
