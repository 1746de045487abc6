// Carrying out, at the start of the system, the moves held for it.
#pragma once

#include <cstdio>

// Exit statuses of a run.
inline constexpr int RunAllDone = 0;    // every move done, or none pending
inline constexpr int RunSomeFailed = 1; // some moves failed, each reported
inline constexpr int RunStopped = 2;    // the list could not be read or changed: what is left stays

// Goes through the list of folder in the order recorded: each move carried
// out by MoveFileExW with its recorded flags and MOVEFILE_WRITE_THROUGH (on
// disk before its entry goes), each failure reported on reports with the
// system's text, each entry removed once done or failed. Before a move
// starts, its entry is marked durably with the source's identity (in the
// one write that drops the move before it), so that after a power cut a
// move found done is not done again, and one not done is carried out.
int CarryOutPending(const char* folder, std::FILE* reports);
