// How repath-pending shows a pending move on one line, whatever bytes its
// names hold.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/posix/win32_standin.h"

// name, with backslash as "\\" and as "\xHH" every byte that could break
// the line or fool a terminal: control characters (C1 too), DEL, and bytes
// of no valid UTF-8 sequence. Text in any script passes as it is.
void PutEscapedName(std::FILE* stream, const char* name, std::size_t length);

// The flags as the letters of repath's options ("-rc"), or "-" for none.
void PutOptionLetters(std::FILE* stream, DWORD flags);

// The system's description of an errno value, as repath reports it; lives
// until the next call.
const char* SystemText(int error);
