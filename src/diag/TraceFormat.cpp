/*
 * Copies a wide printf format in one pass, changing only string and character conversions; flags,
 * widths and plain text pass through.
 */
#include "diag/TraceFormat.h"

namespace vexa_diag {

namespace {

// NeedsRewrite in TraceLog.cpp skips this same set, so the two must change together.
bool IsFlagOrWidth(WCHAR c) {
  return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0' || c == L'*' || c == L'.' ||
         (c >= L'0' && c <= L'9');
}

}  // namespace

bool RewriteWideFormat(const WCHAR* pwszFormat, WCHAR* pwszOut, size_t cchOut) {
  if (cchOut == 0) return false;  // not even the terminator fits
  size_t o = 0;
  auto put = [&](WCHAR c) {
    // Keeps one place free for the terminator.
    if (o + 1 >= cchOut) return false;
    pwszOut[o++] = c;
    return true;
  };
  for (const WCHAR* p = pwszFormat; *p != L'\0'; ++p) {
    if (!put(*p)) return false;
    if (*p != L'%') continue;
    ++p;
    if (*p == L'%') {
      if (!put(*p)) return false;
      continue;
    }
    while (*p != L'\0' && IsFlagOrWidth(*p)) {
      if (!put(*p)) return false;
      ++p;
    }
    // A format ending inside a conversion stops here, before the loop's ++p steps past the
    // terminator.
    if (*p == L'\0') break;
    if ((*p == L's' || *p == L'c')) {
      // Windows: wide argument.
      if (!put(L'l') || !put(*p)) return false;
    } else if (*p == L'S' || *p == L'C') {
      // Windows: narrow argument.
      if (!put(*p == L'S' ? L's' : L'c')) return false;
    } else if (*p == L'h' && (p[1] == L's' || p[1] == L'c')) {
      ++p;
      if (!put(*p)) return false;
    } else if (*p == L'w' && (p[1] == L's' || p[1] == L'c')) {
      ++p;
      if (!put(L'l') || !put(*p)) return false;
    } else {
      // Takes one letter; the loop copies the rest as text, so "%ls" and "%lld" stay whole.
      if (!put(*p)) return false;
    }
  }
  pwszOut[o] = L'\0';
  return true;
}

}  // namespace vexa_diag
