// The log's way to the process's standard output. Each platform has its own
// file: the wide line is converted to UTF-8 and written with narrow stdio,
// so the stream's orientation never changes, and the host's own output on
// the stream keeps its place before the module's.
//
// EmitLogLine hands the line to the logging object on the calling thread
// and to the log queue (diag/LogQueue.h), which writes it out on the log's
// writer thread while that runs. WriteStdoutBytes is the queue's door to the
// stream: bytes in one piece, so that lines never interleave.
//
// Standard output to a file or a pipe is block-buffered: what sits in the
// buffer is lost when the process dies by a signal or a crash. bFlush writes
// the buffer out with the line (the log call asks for it on failure lines,
// the ones an operator needs after a crash).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/win32.h"

namespace vexa_diag {

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine, bool bFlush = false);

// Bytes to the stream in one piece (its lock held for them and the flush).
void WriteStdoutBytes(const char* psz, size_t cb, bool bFlush);

// One finished log line (without its line break) where it goes: to the
// running logging object as UTF-8 without a line break, and to standard
// output with "\n" added when it has none (bFlush: the line and every line
// before it are written out when the call returns). A line that finds no
// memory is dropped.
void EmitLogLine(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                 const WCHAR* pwszLine, size_t cchLine, bool bFlush);

// Returns once every line logged before the call is written to standard
// output and the stream written out (diag/LogQueue.cpp).
void FlushStdout();

// Writes out whatever the stream itself holds.
void FlushStdoutStream();

// Whether a thread of the module can be joined while the module's static
// objects are destroyed (at exit or unload): not on Windows, where that runs
// under the loader's lock, which an ending thread needs.
bool CanJoinThreadAtExit();

}  // namespace vexa_diag
