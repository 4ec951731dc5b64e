// Writes one finished log line to the process's standard output, in one
// piece so that lines of different threads never interleave. Each platform
// has its own file: on POSIX the wide line is converted to UTF-8 and written
// with narrow stdio, so the stream's orientation never changes.
#pragma once

#include "compat/win32.h"

namespace vexa_diag {

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine);

}  // namespace vexa_diag
