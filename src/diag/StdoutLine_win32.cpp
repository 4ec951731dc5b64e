#include <stdio.h>
#include <wchar.h>

#include <new>

#include "diag/LogWriter.h"
#include "diag/StdoutLine.h"

namespace vexa_diag {

// The line goes out as UTF-8 in one fwrite, as on POSIX, rather than through
// the run time's wide output: msvcrt converts wide output through the C
// locale and stops at the first character outside it (the module's lines
// carry a few, such as U+FF1A), and on a binary-mode stream it writes raw
// UTF-16 units instead. The stream's own lock keeps lines of different
// threads apart.
void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  if (cchLine == 0) return;
  int cchIn = static_cast<int>(cchLine);
  int cb = WideCharToMultiByte(CP_UTF8, 0, pwszLine, cchIn, nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return;
  char szStack[1024];
  char* psz = static_cast<size_t>(cb) <= sizeof(szStack) ? szStack : new (std::nothrow) char[cb];
  if (psz == nullptr) return;
  WideCharToMultiByte(CP_UTF8, 0, pwszLine, cchIn, psz, cb, nullptr, nullptr);
  // One stream lock for the line and its flush, so no other thread's line
  // slips in between and is left in the buffer.
  _lock_file(stdout);
  fwrite(psz, 1, static_cast<size_t>(cb), stdout);
  if (bFlush) fflush(stdout);
  _unlock_file(stdout);
  if (psz != szStack) delete[] psz;
}

void EmitLogLine(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                 const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  // The logging object, when it runs, gets the line without an added line
  // break; it converts with the system's UTF-16 conversion, as this stream
  // does.
  WriteLogLine(nLevel, pszFile, pszFunction, nLine, pwszLine, cchLine);
  if (cchLine != 0 && pwszLine[cchLine - 1] == L'\n') {
    WriteStdoutLine(pwszLine, cchLine, bFlush);
    return;
  }
  WCHAR wszStack[1024];
  WCHAR* pwsz = cchLine + 1 <= 1024 ? wszStack : new (std::nothrow) WCHAR[cchLine + 1];
  if (pwsz == nullptr) return;
  wmemcpy(pwsz, pwszLine, cchLine);
  pwsz[cchLine] = L'\n';
  WriteStdoutLine(pwsz, cchLine + 1, bFlush);
  if (pwsz != wszStack) delete[] pwsz;
}

void FlushStdout() { fflush(stdout); }

}  // namespace vexa_diag
