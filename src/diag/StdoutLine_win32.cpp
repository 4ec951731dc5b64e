#include <stdio.h>

#include "diag/StdoutLine.h"

namespace vexa_diag {

void WriteStdoutLine(const WCHAR* pwszLine, size_t /*cchLine*/) { wprintf(L"%s", pwszLine); }

}  // namespace vexa_diag
