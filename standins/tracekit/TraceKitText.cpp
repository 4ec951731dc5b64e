/*
 * Turns wide text into UTF-8, one code point at a time, and adapts names and paths for the file
 * system.
 */
#include "TraceKitText.h"

namespace tracekit {

namespace {

void PutUtf8(std::string* pOut, char32_t c) {
  // Surrogates left unpaired and values past the last code point become U+FFFD, so the output
  // stays valid UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    pOut->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 takes this branch: its upper bits give C3, its low six bits A9.
    pOut->push_back(static_cast<char>(0xC0 | (c >> 6)));
    pOut->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    pOut->push_back(static_cast<char>(0xE0 | (c >> 12)));
    pOut->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    pOut->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    pOut->push_back(static_cast<char>(0xF0 | (c >> 18)));
    pOut->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    pOut->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    pOut->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string ToUtf8(LPCWSTR pwsz) {
  std::string out;
  if (pwsz == nullptr) return out;
  for (LPCWSTR p = pwsz; *p != 0; ++p) {
    char32_t c = static_cast<char32_t>(*p);
    // p[1] is at worst the closing zero, so looking ahead stays inside the text. The pair D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (sizeof(WCHAR) == 2 && c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
      ++p;
    }
    PutUtf8(&out, c);
  }
  return out;
}

std::string ToNativePath(LPCWSTR pwszPath) {
  std::string path = ToUtf8(pwszPath);
#ifndef _WIN32
  for (char& c : path)
    if (c == '\\') c = '/';
#endif
  return path.empty() ? std::string(".") : path;
}

std::string StemOf(const std::string& strName) {
  size_t nDot = strName.rfind('.');
  // Only the last extension goes: "a.b.c" gives "a.b". A name whose only dot comes first, such as
  // ".cfg", stays whole.
  return nDot == std::string::npos || nDot == 0 ? strName : strName.substr(0, nDot);
}

}  // namespace tracekit
