#include <stdio.h>

#include <new>

#include "diag/StdoutLine.h"

namespace vexa_diag {

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine) {
  // Up to four UTF-8 bytes per character.
  char szStack[1024];
  size_t cbNeed = cchLine * 4 + 1;
  char* psz = cbNeed <= sizeof(szStack) ? szStack : new (std::nothrow) char[cbNeed];
  if (psz == nullptr) return;
  int cb = WideCharToMultiByte(CP_UTF8, 0, pwszLine, static_cast<int>(cchLine), psz,
                               static_cast<int>(cbNeed), nullptr, nullptr);
  if (cb > 0) fwrite(psz, 1, static_cast<size_t>(cb), stdout);
  if (psz != szStack) delete[] psz;
}

}  // namespace vexa_diag
