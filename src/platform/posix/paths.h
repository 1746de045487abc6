// The names of a move, each looked up once: its folder opened at the start,
// every later step relative to that descriptor. A folder on the path that
// is renamed, or swapped for a link to another folder, meanwhile does not
// lead a later step elsewhere.
#pragma once

#include <sys/stat.h>

#include <cstddef>

struct Named {
    int folder;       // read-only, or O_PATH where this user may not read it
    bool readable;    // the folder can be listed and flushed through folder
    char* storage;    // holds name
    const char* name; // the last name, never empty, with no slash
    bool folderOnly;  // given with a trailing slash: must name a folder
    struct stat at;   // the folder as opened
};

// Opens the folder of path; where its folder is spelled as sibling's (if
// given), that folder, opened once. Returns 0 or an errno value (nothing
// to close then). A path of slashes alone names "." of "/"; an empty one,
// nothing.
int OpenNamed(const char* path, Named* named, const Named* sibling = nullptr);
void CloseNamed(Named* named);

bool SameFile(const struct stat& a, const struct stat& b);

// Whether two names are in one folder, however its path was spelled.
bool InOneFolder(const Named& a, const Named& b);

// Whether two names are one entry of one folder, spelled alike.
bool SameName(const Named& a, const Named& b);

// Whether folder holds an entry spelled exactly name. Where a file system
// finds names regardless of case, this tells the entry from its other
// spellings. A folder this user may not list takes the name at its word.
bool FolderHolds(int folder, const char* name);

// The names folder lists, one after another, each ended by a NUL, and the
// list by an empty name; null where it cannot be listed. Free it.
char* ListFolder(int folder);

// Whether a list from ListFolder holds name.
bool ListHolds(const char* list, const char* name);

// A name for a temporary entry beside name that says what it is:
// ".<name>.repath-XXXXXX", cut to fit the longest name (size >= 256).
void TemporaryName(const char* name, char* temporary, std::size_t size);

// "/proc/self/fd/N" for a descriptor: the way to the file it holds that
// no name can redirect (size >= 32).
void DescriptorPath(int fd, char* path, std::size_t size);

// The descriptor of an O_PATH handle reopened with flags, through the file
// itself, never through a name. Returns the descriptor, or -1 with errno.
int Reopen(int handle, int flags);
