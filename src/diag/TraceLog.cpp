#include "diag/TraceLog.h"

#include <stdarg.h>
#include <wchar.h>

#include <new>

#include "diag/LogWriter.h"
#include "diag/StdoutLine.h"
#include "diag/TraceFormat.h"

namespace {

// Most lines fit these; longer ones take the heap.
constexpr size_t kStackFormat = 256;
constexpr size_t kStackMessage = 512;
constexpr size_t kMaxMessage = 1u << 24;

// A wide buffer that lives on the stack when it can.
template <size_t N>
class WideBuffer {
 public:
  ~WideBuffer() {
    if (m_pHeap != nullptr) delete[] m_pHeap;
  }
  WCHAR* Reserve(size_t cch) {
    if (cch <= N) return m_stack;
    if (m_pHeap != nullptr) delete[] m_pHeap;
    m_pHeap = new (std::nothrow) WCHAR[cch];
    return m_pHeap;
  }

 private:
  WCHAR m_stack[N];
  WCHAR* m_pHeap = nullptr;
};

// Formats into a buffer that grows until the message fits; null on failure.
template <size_t N>
WCHAR* FormatInto(WideBuffer<N>& buffer, const WCHAR* pwszFormat, va_list args, int* pcch) {
  for (size_t cch = N; cch <= kMaxMessage; cch *= 4) {
    WCHAR* p = buffer.Reserve(cch);
    if (p == nullptr) return nullptr;
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(p, cch, pwszFormat, copy);
    va_end(copy);
    if (n >= 0) {
      *pcch = n;
      return p;
    }
  }
  return nullptr;
}

// Appends text to a line under construction; false when it does not fit.
struct LineWriter {
  WCHAR* p;
  size_t cap;
  size_t len;
  bool Put(const WCHAR* s, size_t n) {
    if (len + n >= cap) return false;
    wmemcpy(p + len, s, n);
    len += n;
    p[len] = L'\0';
    return true;
  }
};

}  // namespace

void TraceLog(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
              const WCHAR* pwszFormat, ...) {
  if (pwszFormat == nullptr) return;

  WideBuffer<kStackFormat> format;
  size_t cchFormat = wcslen(pwszFormat) * 2 + 1;
  WCHAR* pwszNative = format.Reserve(cchFormat);
  if (pwszNative == nullptr || !vexa_diag::RewriteWideFormat(pwszFormat, pwszNative, cchFormat))
    return;

  va_list args;
  va_start(args, pwszFormat);
  WideBuffer<kStackMessage> message;
  int cchMessage = 0;
  WCHAR* pwszMessage = FormatInto(message, pwszNative, args, &cchMessage);
  va_end(args);
  if (pwszMessage == nullptr) return;

  WCHAR wszPrefix[96];
  int cchPrefix =
      swprintf(wszPrefix, 96, L"[TID:%u][ORSK_LOG]", static_cast<unsigned>(GetCurrentThreadId()));
  if (cchPrefix < 0) return;

  WCHAR wszFunction[160];
  int cchFunction = 0;
  if (nLevel == 0 && pszFunction != nullptr && pszFunction[0] != '\0') {
    wszFunction[0] = L'[';
    int n = MultiByteToWideChar(CP_ACP, 0, pszFunction, -1, wszFunction + 1, 157);
    if (n > 0) {
      cchFunction = n;  // '[' + name, the terminator's place takes ']'
      wszFunction[cchFunction] = L']';
      ++cchFunction;
    }
  }

  WideBuffer<kStackMessage + 128> line;
  size_t cchLine = static_cast<size_t>(cchPrefix + cchFunction + cchMessage) + 2;
  WCHAR* pwszLine = line.Reserve(cchLine);
  if (pwszLine == nullptr) return;
  LineWriter writer{pwszLine, cchLine, 0};
  pwszLine[0] = L'\0';
  writer.Put(wszPrefix, static_cast<size_t>(cchPrefix));
  writer.Put(wszFunction, static_cast<size_t>(cchFunction));
  writer.Put(pwszMessage, static_cast<size_t>(cchMessage));

  // The logging library's object, when it runs, gets the line without an
  // added line break.
  vexa_diag::WriteLogLine(nLevel, pszFile, pszFunction, nLine, pwszLine, writer.len);

  if (writer.len == 0 || pwszLine[writer.len - 1] != L'\n') writer.Put(L"\n", 1);
  vexa_diag::WriteStdoutLine(pwszLine, writer.len);
}
