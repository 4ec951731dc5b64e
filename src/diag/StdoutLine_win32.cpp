#include <stdio.h>

#include <new>

#include "diag/LogQueue.h"
#include "diag/LogWriter.h"
#include "diag/StdoutLine.h"

namespace vexa_diag {

namespace {

// The line (with a line break added when bBreak) goes out as UTF-8, as on POSIX, rather than
// through the run time's wide output: msvcrt converts wide output through the C locale and stops at
// the first character outside it (the module's lines carry a few, such as U+FF1A), and on a
// binary-mode stream it writes raw UTF-16 units instead.
void PostUtf8Line(const WCHAR* pwszLine, size_t cchLine, bool bBreak, bool bFlush) {
  int cchIn = static_cast<int>(cchLine);
  int cb = cchLine == 0
               ? 0
               : WideCharToMultiByte(CP_UTF8, 0, pwszLine, cchIn, nullptr, 0, nullptr, nullptr);
  if ((cchLine != 0 && cb <= 0) || (cb == 0 && !bBreak)) return;
  const size_t cbAll = static_cast<size_t>(cb) + (bBreak ? 1 : 0);
  char szStack[1024];
  char* psz = cbAll <= sizeof(szStack) ? szStack : new (std::nothrow) char[cbAll];
  if (psz == nullptr) return;
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, pwszLine, cchIn, psz, cb, nullptr, nullptr);
  if (bBreak) psz[cb] = '\n';
  PostStdoutLine(psz, cbAll, bFlush);
  if (psz != szStack) delete[] psz;
}

}  // namespace

// The run time's stream, which keeps the host's own output and the module's
// in the order they reach it. One stream lock for the bytes and their flush,
// so no other thread's output slips in between and is left in the buffer.
void WriteStdoutBytes(const char* psz, size_t cb, bool bFlush) {
  _lock_file(stdout);
  fwrite(psz, 1, cb, stdout);
  if (bFlush) fflush(stdout);
  _unlock_file(stdout);
}

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  PostUtf8Line(pwszLine, cchLine, false, bFlush);
}

void EmitLogLine(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                 const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  // The logging object, when it runs, gets the line without an added line
  // break; it converts with the system's UTF-16 conversion, as this stream
  // does.
  WriteLogLine(nLevel, pszFile, pszFunction, nLine, pwszLine, cchLine);
  const bool bBreak = cchLine == 0 || pwszLine[cchLine - 1] != L'\n';
  PostUtf8Line(pwszLine, cchLine, bBreak, bFlush);
}

void FlushStdoutStream() { fflush(stdout); }

bool CanJoinThreadAtExit() { return false; }

}  // namespace vexa_diag
