#include <stdio.h>

#include "diag/StdoutLine.h"

namespace vexa_diag {

// The run time's wide formatted output writes the line in one call. mingw
// builds C++ with its C99 stdio (__USE_MINGW_ANSI_STDIO), where "%s" in a
// wide format is a narrow string; "%ls" is wide under either convention.
void WriteStdoutLine(const WCHAR* pwszLine, size_t /*cchLine*/) { wprintf(L"%ls", pwszLine); }

}  // namespace vexa_diag
