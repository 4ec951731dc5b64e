#include "diag/TraceLog.h"

#include <stdarg.h>
#include <wchar.h>

#include <new>

#include "diag/StdoutLine.h"
#include "diag/TraceFormat.h"

namespace {

// Most lines fit these; longer ones take the heap.
constexpr size_t kStackFormat = 256;
constexpr size_t kStackMessage = 512;
constexpr size_t kStackLine = 1024;
constexpr size_t kMaxMessage = 1u << 24;
// Lines of this level and above are failures, unless logged as status
// lines.
constexpr uint32_t kFailureLevel = 2;

// The largest buffer FormatInto tries; a message must be shorter.
constexpr size_t LargestTry() {
  size_t cch = kStackMessage;
  while (cch * 4 <= kMaxMessage) cch *= 4;
  return cch;
}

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
    // A message that did not fit is negative in ISO C, but mingw's C99 stdio
    // returns the length it needed, as snprintf does: both mean grow.
    if (n >= 0 && static_cast<size_t>(n) < cch) {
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

// False, with the length in *pcch, when the format holds no '%': the
// message is then the format's text as it stands (a text too long for
// FormatInto gives -1, and the line is dropped as it would be there).
bool HasConversion(const WCHAR* pwszFormat, int* pcch) {
  if (wcschr(pwszFormat, L'%') != nullptr) return true;
  size_t n = wcslen(pwszFormat);
  *pcch = n < LargestTry() ? static_cast<int>(n) : -1;
  return false;
}

// Mirrors RewriteWideFormat: true when it would change the format, that
// is when a conversion takes a string or a character ("%s", "%c" and their
// "S", "C", "h", "w" forms). Formats with numbers only are used as they are.
bool NeedsRewrite(const WCHAR* pwszFormat) {
  for (const WCHAR* p = wcschr(pwszFormat, L'%'); p != nullptr; p = wcschr(p, L'%')) {
    ++p;
    if (*p == L'%') {
      ++p;
      continue;
    }
    while (*p == L'-' || *p == L'+' || *p == L' ' || *p == L'#' || *p == L'*' || *p == L'.' ||
           (*p >= L'0' && *p <= L'9'))
      ++p;
    if (*p == L'\0') return false;
    if (*p == L's' || *p == L'c' || *p == L'S' || *p == L'C') return true;
    if ((*p == L'h' || *p == L'w') && (p[1] == L's' || p[1] == L'c')) return true;
    ++p;
  }
  return false;
}

// "[TID:<id>][ORSK_LOG]" as the formatted print would write it, made once
// per thread (the record is trivially destructible, so it does not keep
// the module loaded past a thread's end).
struct ThreadPrefix {
  DWORD dwTid;
  int cch;
  WCHAR wsz[32];
};
thread_local ThreadPrefix t_prefix = {0, 0, {0}};

int PutPrefix(WCHAR* p, DWORD dwTid) {
  if (t_prefix.cch == 0 || t_prefix.dwTid != dwTid) {
    static const WCHAR kHead[] = L"[TID:";
    static const WCHAR kTag[] = L"][ORSK_LOG]";
    WCHAR* q = t_prefix.wsz;
    for (const WCHAR* s = kHead; *s != L'\0'; ++s) *q++ = *s;
    WCHAR digits[10];
    int d = 0;
    DWORD v = dwTid;
    do {
      digits[d++] = static_cast<WCHAR>(L'0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (d > 0) *q++ = digits[--d];
    for (const WCHAR* s = kTag; *s != L'\0'; ++s) *q++ = *s;
    *q = L'\0';
    t_prefix.cch = static_cast<int>(q - t_prefix.wsz);
    t_prefix.dwTid = dwTid;
  }
  wmemcpy(p, t_prefix.wsz, static_cast<size_t>(t_prefix.cch) + 1);
  return t_prefix.cch;
}

// The function name as MultiByteToWideChar(CP_ACP, 0, name, -1, ...) gives
// it (characters written with the terminator, 0 when it does not fit);
// ASCII names, which all qualified C++ names are, skip the conversion. On
// the conversion's paths the output may hold a partial copy; callers use it
// only when the result is above 0.
int WidenName(const char* pszName, WCHAR* pwszOut, int cchOut) {
  for (int n = 0; n < cchOut; ++n) {
    unsigned char c = static_cast<unsigned char>(pszName[n]);
    if (c >= 0x80) break;
    pwszOut[n] = static_cast<WCHAR>(c);
    if (c == 0) return n + 1;
  }
  return MultiByteToWideChar(CP_ACP, 0, pszName, -1, pwszOut, cchOut);
}

// Writes the digits of v in the given base (upper- or lower-case), at
// least nMinDigits of them, zero-padded.
WCHAR* PutUnsigned(WCHAR* p, unsigned long long v, unsigned nBase, bool bUpper, int nMinDigits) {
  WCHAR digits[24];
  int d = 0;
  const char* pszDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[d++] = static_cast<WCHAR>(pszDigits[v % nBase]);
    v /= nBase;
  } while (v != 0);
  while (d < nMinDigits) digits[d++] = L'0';
  while (d > 0) *p++ = digits[--d];
  return p;
}

// The message for the conversions the module's formats use, written as the
// C library writes them: "%d", "%u", "%X", "%08x", "%lld", "%s" (a wide
// string, the Windows convention) and "%%". Returns the message length, or
// -1 (nothing consumed that matters: args is the caller's copy) for any
// other conversion, a null string, or a message that does not fit in
// cchRoom - 1 places; the general path then takes the line.
int FormatSimple(const WCHAR* pwszFormat, va_list args, WCHAR* pwszOut, size_t cchRoom) {
  // Every conversion writes at most 24 places, except "%s", checked apart.
  constexpr size_t kMaxNumber = 24;
  WCHAR* p = pwszOut;
  WCHAR* const pEnd = pwszOut + cchRoom - 1;
  for (const WCHAR* f = pwszFormat; *f != L'\0'; ++f) {
    if (*f != L'%') {
      if (p >= pEnd) return -1;
      *p++ = *f;
      continue;
    }
    ++f;
    if (static_cast<size_t>(pEnd - p) < kMaxNumber) return -1;
    if (*f == L'%') {
      *p++ = L'%';
    } else if (*f == L'd') {
      long long v = va_arg(args, int);
      if (v < 0) *p++ = L'-';
      p = PutUnsigned(p, static_cast<unsigned long long>(v < 0 ? -v : v), 10, false, 1);
    } else if (*f == L'u') {
      p = PutUnsigned(p, va_arg(args, unsigned), 10, false, 1);
    } else if (*f == L'X') {
      p = PutUnsigned(p, va_arg(args, unsigned), 16, true, 1);
    } else if (f[0] == L'0' && f[1] == L'8' && f[2] == L'x') {
      f += 2;
      p = PutUnsigned(p, va_arg(args, unsigned), 16, false, 8);
    } else if (f[0] == L'l' && f[1] == L'l' && f[2] == L'd') {
      f += 2;
      long long v = va_arg(args, long long);
      unsigned long long u =
          v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      if (v < 0) *p++ = L'-';
      p = PutUnsigned(p, u, 10, false, 1);
    } else if (*f == L's') {
      const WCHAR* pwsz = va_arg(args, const WCHAR*);
      if (pwsz == nullptr) return -1;  // "(null)" is the general path's
      size_t n = wcslen(pwsz);
      if (n > static_cast<size_t>(pEnd - p)) return -1;
      wmemcpy(p, pwsz, n);
      p += n;
    } else {
      return -1;
    }
  }
  return static_cast<int>(p - pwszOut);
}

// The general path: any format, any length.
void TraceLogGeneral(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
                     bool bWriteOut, const WCHAR* pwszFormat, va_list argsIn) {
  // Most lines ("Enter", "Leave") have no conversion at all: their message
  // is the format itself, with nothing to rewrite or format.
  const WCHAR* pwszMessage = pwszFormat;
  int cchMessage = 0;
  WideBuffer<kStackFormat> format;
  WideBuffer<kStackMessage> message;
  if (!HasConversion(pwszFormat, &cchMessage)) {
    if (cchMessage < 0) return;
  } else {
    const WCHAR* pwszNative = pwszFormat;
    if (NeedsRewrite(pwszFormat)) {
      size_t cchFormat = wcslen(pwszFormat) * 2 + 1;
      WCHAR* pwszRewritten = format.Reserve(cchFormat);
      if (pwszRewritten == nullptr ||
          !vexa_diag::RewriteWideFormat(pwszFormat, pwszRewritten, cchFormat))
        return;
      pwszNative = pwszRewritten;
    }

    va_list args;
    va_copy(args, argsIn);
    pwszMessage = FormatInto(message, pwszNative, args, &cchMessage);
    va_end(args);
    if (pwszMessage == nullptr) return;
  }

  WCHAR wszPrefix[96];
  int cchPrefix = PutPrefix(wszPrefix, GetCurrentThreadId());

  WCHAR wszFunction[160];
  int cchFunction = 0;
  if (nLevel == 0 && pszFunction != nullptr && pszFunction[0] != '\0') {
    wszFunction[0] = L'[';
    int n = WidenName(pszFunction, wszFunction + 1, 157);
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

  vexa_diag::EmitLogLine(nLevel, pszFile, pszFunction, nLine, pwszLine, writer.len, bWriteOut);
}

// The line of one log call. Failure lines (bWriteOut) go out before the call
// returns, with everything before them: a host that crashes next still
// leaves them in its output.
void TraceLogArgs(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
                  bool bWriteOut, const WCHAR* pwszFormat, va_list args) {
  // The usual line is put together in place: thread part, function name,
  // then the message, formatted straight into the line when its format
  // needs no more than FormatSimple offers and the line fits.
  WCHAR wszLine[kStackLine];
  size_t cch = static_cast<size_t>(PutPrefix(wszLine, GetCurrentThreadId()));
  if (nLevel == 0 && pszFunction != nullptr && pszFunction[0] != '\0') {
    int n = WidenName(pszFunction, wszLine + cch + 1, 157);
    if (n > 0) {
      wszLine[cch] = L'[';
      cch += static_cast<size_t>(n);  // '[' + name, the terminator's place takes ']'
      wszLine[cch++] = L']';
    }
  }
  // Room for the message, leaving two places for the line break and the
  // terminator.
  const size_t cchRoom = kStackLine - cch - 2;
  int cchMessage = -1;
  if (wcschr(pwszFormat, L'%') == nullptr) {
    size_t n = wcslen(pwszFormat);
    if (n < cchRoom) {
      wmemcpy(wszLine + cch, pwszFormat, n);
      cchMessage = static_cast<int>(n);
    }
  } else {
    va_list copy;
    va_copy(copy, args);
    cchMessage = FormatSimple(pwszFormat, copy, wszLine + cch, cchRoom);
    va_end(copy);
  }
  if (cchMessage >= 0) {
    cch += static_cast<size_t>(cchMessage);
    wszLine[cch] = L'\0';
    vexa_diag::EmitLogLine(nLevel, pszFile, pszFunction, nLine, wszLine, cch, bWriteOut);
  } else {
    TraceLogGeneral(pszFunction, pszFile, nLine, nLevel, bWriteOut, pwszFormat, args);
  }
}

}  // namespace

void TraceLog(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
              const WCHAR* pwszFormat, ...) {
  if (pwszFormat == nullptr) return;
  va_list args;
  va_start(args, pwszFormat);
  TraceLogArgs(pszFunction, pszFile, nLine, nLevel, nLevel >= kFailureLevel, pwszFormat, args);
  va_end(args);
}

void TraceLogStatus(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
                    const WCHAR* pwszFormat, ...) {
  if (pwszFormat == nullptr) return;
  va_list args;
  va_start(args, pwszFormat);
  TraceLogArgs(pszFunction, pszFile, nLine, nLevel, false, pwszFormat, args);
  va_end(args);
}
