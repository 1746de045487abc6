// The moves held for the next start, and the bytes they are kept in. The
// list is plain text that names may break, so every name goes with its
// length:
//
//   repath-pending 1\n                         the format and its version
//   move FLAGS SOURCE-LENGTH DESTINATION-LENGTH STATE\n
//   SOURCE\n
//   DESTINATION\n                              one such record per move
//   end COUNT CHECKSUM\n
//
// FLAGS: the move's flags in hexadecimal (0x01 replace, 0x02 copy across,
// 0x08 write through, 0x10 hard link, 0x20 fail if not trackable). Names
// are absolute, any bytes but NUL. STATE: "new", or once its carrying out
// has begun "started DEVICE INODE absent|present": the source's identity
// then ("none" for both when no file had its name), and whether the
// destination's name was taken. CHECKSUM: the CRC-32 of every byte before
// the "end" line, in hexadecimal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/win32_standin.h"

// The flags a pending move may hold.
inline constexpr DWORD PendingFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH |
                                      MOVEFILE_CREATE_HARDLINK | MOVEFILE_FAIL_IF_NOT_TRACKABLE;

struct PendingMove {
    char* source; // malloc'd, NUL-terminated
    std::size_t sourceLength;
    char* destination;
    std::size_t destinationLength;
    DWORD flags;
    bool started;
    bool sourceFound; // when started: whether a file had the source's name
    std::uint64_t device, inode;
    bool destinationFound; // when started: whether the destination's name was taken
};

struct PendingList {
    PendingMove* moves; // malloc'd
    std::size_t count;
};

enum class ListProblem {
    None,
    Damaged, // not a list, cut short, or its checksum does not match
    Newer,   // written by a later version, in a format this one does not read
};

struct ParseResult {
    ListProblem problem;
    std::size_t offset; // where the damage was found
    unsigned version;   // the version found, for Newer
};

// Reads bytes into list (empty on any problem). Out of memory is Damaged
// with errno ENOMEM.
ParseResult ParsePendingList(const char* bytes, std::size_t size, PendingList* list);

// The list as bytes, malloc'd; null with errno ENOMEM.
char* FormatPendingList(const PendingList& list, std::size_t* size);

// Appends a new move with copies of the names. False with errno ENOMEM.
bool AppendPendingMove(PendingList* list, const char* source, const char* destination, DWORD flags);

// Drops move index, keeping the order of the rest.
void RemovePendingMove(PendingList* list, std::size_t index);

void FreePendingList(PendingList* list);

std::uint32_t Crc32(const char* bytes, std::size_t size);
