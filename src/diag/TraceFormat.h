// Rewrites a wide format written in the Windows convention ("%s" and "%c"
// take wide arguments, "%hs"/"%S" narrow ones) into the convention of the
// C library at hand. On glibc and mingw's C99 stdio "%s" in a wide format is
// a narrow string, so "%s" becomes "%ls", "%c" becomes "%lc", and
// "%hs"/"%S" become "%s".
#pragma once

#include <stddef.h>

#include "compat/win32.h"

namespace vexa_diag {

// Writes the rewritten, zero-terminated format into pwszOut (cchOut
// characters). Returns false when it does not fit (pwszOut then holds
// nothing usable). The output never needs more than 2 * length + 1.
bool RewriteWideFormat(const WCHAR* pwszFormat, WCHAR* pwszOut, size_t cchOut);

}  // namespace vexa_diag
