// The list of moves held for the next start, on disk: the file "pending" in
// a folder fixed when the program is built (/var/lib/repath), and
// "pending.lock" beside it, which every writer holds (flock) while it reads,
// changes and replaces the list. A new list is written to "pending.new",
// flushed, renamed over the old one and the folder flushed: a power cut
// leaves the old list or the new one. An empty list is no file at all.
#pragma once

#include "platform/posix/pending_list.h"

// The folder the program was built to keep the list in.
extern const char PendingFolder[];

struct PendingStore {
    int folder = -1;
    int lock = -1;
};

enum class OpenHow { MayCreate, MustExist };

// Opens folder (making it, mode 0755, when asked) and holds its lock,
// waiting for another writer to let go. Returns 0 or an errno value: the
// lock file, mode 0600, can be opened only by whoever may write the list.
int OpenPendingStore(const char* folder, OpenHow how, PendingStore* store);
void ClosePendingStore(PendingStore* store);

// Reads the list of the folder (open, or named; with no lock: each list
// is whole). 0, ENOENT for a missing folder, EBADMSG for a damaged list or
// EPROTONOSUPPORT for a newer one (details in *parse), or an errno value.
int ReadPendingList(int folder, PendingList* list, ParseResult* parse);
int ReadPendingListAt(const char* folder, PendingList* list, ParseResult* parse);

// Replaces the list on disk by list, durably. 0 or an errno value; on
// failure the old list is still in place.
int WritePendingList(const PendingStore& store, const PendingList& list);
