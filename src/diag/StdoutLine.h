// Writes one finished log line to the process's standard output, in one
// piece so that lines of different threads never interleave. Each platform
// has its own file: on POSIX the wide line is converted to UTF-8 and written
// with narrow stdio, so the stream's orientation never changes.
//
// Standard output to a file or a pipe is block-buffered: what sits in the
// buffer is lost when the process dies by a signal or a crash. bFlush writes
// the buffer out with the line (the log call asks for it on failure lines,
// the ones an operator needs after a crash); trace lines stay buffered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/win32.h"

namespace vexa_diag {

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine, bool bFlush = false);

// One finished log line (without its line break) where it goes: to the
// running logging object as UTF-8 without a line break, and to standard
// output with "\n" added when it has none (bFlush as above). A line that
// finds no memory is dropped.
void EmitLogLine(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                 const WCHAR* pwszLine, size_t cchLine, bool bFlush);

// Writes out whatever standard output holds (at the module's last stop).
void FlushStdout();

}  // namespace vexa_diag
