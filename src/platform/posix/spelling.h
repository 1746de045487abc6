// A change of spelling where a file system finds names regardless of case
// (FAT, exFAT, case-folding ext4 folders, SMB shares): some drivers lose a
// file's data when the case of its name changes in one rename, others
// report success and change nothing, so it goes through a temporary name.
#pragma once

#include <sys/stat.h>

// Whether from and to, both found in folder and spelled differently, need
// RenameBySpelling: the folder does not list both as spelled, so to may be
// another spelling of from's entry.
bool SpellingsDiffer(int folder, const char* from, const char* to);

// Moves from's entry (source, as looked at) to a temporary name. If to is
// then free, it was another spelling of that entry, which gets to's
// spelling. Otherwise to is another entry, which only replace may take; it
// is then given to's spelling too where the file system kept the old one.
// On any failure the entry is put back under the spelling the folder
// listed; if even that fails, its error is the one returned, as it tells
// what became of the file. Returns 0 or an errno value.
int RenameBySpelling(int folder, const char* from, const char* to, bool replace, const struct stat& source);

// After a replacing rename onto name in folder: where the file system kept
// the spelling of the file replaced, the moved file gets the one asked for.
// Returns 0, also where it keeps the old spelling; an errno value only
// where the file is no longer found under name.
int KeepAskedSpelling(int folder, const char* name);
