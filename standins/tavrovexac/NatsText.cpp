/*
 * Converts text between the program's wide strings and the UTF-8 bytes that NATS carries, and
 * prepares the strings the transport needs around it: subjects, server lists, log text and
 * settings. The functions share no state, so they need no order among themselves. A server list is
 * read with Setting, cut by SplitServers, and each item is then checked by IsNatsUrl and redacted
 * before it is printed. Both converters build their result in a local string and swap it in at the
 * end, so a failed call leaves the caller's string as it was.
 */
#include "NatsText.h"

#include <stdio.h>
#include <stdlib.h>

namespace tavrovexac {

bool WideToUtf8(const WCHAR* pwsz, size_t cch, std::string* pstrOut) {
  try {
    std::string out;
    if (cch > out.max_size()) return false;
    out.reserve(cch);
    for (size_t i = 0; i < cch; ++i) {
      uint32_t c = static_cast<uint32_t>(pwsz[i]);
      // 16-bit wide text (Windows) carries U+10000 and above as a pair of
      // surrogates; a lone one is refused below like any other surrogate.
      if (sizeof(WCHAR) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < cch) {
        uint32_t low = static_cast<uint32_t>(pwsz[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        // Catches on either platform a surrogate that the pairing above did not join.
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        // U+20AC, for example, becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        return false;
      }
    }
    pstrOut->swap(out);
    return true;
  } catch (...) {  // bad_alloc, or length_error past what a string can hold
    return false;
  }
}

namespace {

// Length of the well-formed sequence starting at p (1 to 4), 0 when the
// bytes there are not one; *pc receives the code point.
size_t DecodeOne(const unsigned char* p, size_t cbLeft, uint32_t* pc) {
  unsigned char b = p[0];
  if (b < 0x80) {
    *pc = b;
    return 1;
  }
  size_t n;
  uint32_t c, min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the buffer
  // is never read past it.
  if (cbLeft < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *pc = c;
  return n;
}

}  // namespace

bool Utf8ToWide(const char* psz, size_t cb, std::wstring* pwstrOut) {
  try {
    std::wstring out;
    if (cb > out.max_size()) return false;
    // Enough for the whole result: no input byte yields more than one wide unit.
    out.reserve(cb);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(psz);
    size_t i = 0;
    while (i < cb) {
      uint32_t c = 0;
      size_t n = DecodeOne(p + i, cb - i, &c);
      if (n == 0) {
        out.push_back(static_cast<WCHAR>(0xFFFD));
        // Only one byte is skipped, so decoding picks up again at the next valid lead byte; a
        // trailing E2 82 gives two U+FFFD.
        ++i;
      } else {
        if (sizeof(WCHAR) == 2 && c >= 0x10000) {
          // The reverse of the pairing in WideToUtf8: U+1F600 gives D83D, then DE00.
          out.push_back(static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10)));
          c = 0xDC00 + ((c - 0x10000) & 0x3FF);
        }
        out.push_back(static_cast<WCHAR>(c));
        i += n;
      }
    }
    pwstrOut->swap(out);
    return true;
  } catch (...) {  // bad_alloc, or length_error past what a string can hold
    return false;
  }
}

std::string SubjectOf(const GUID& g) {
  // The subject takes 43 characters and its terminator, so it always fits.
  char text[64];
  snprintf(text, sizeof text, "vexa.{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
           static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
           g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::vector<std::string> SplitServers(const std::string& strList) {
  std::vector<std::string> vec;
  size_t nStart = 0;
  // With "a, b," the last pass starts at 5, the list's size, and finds an empty item, which is
  // dropped; the next start, 6, ends the loop.
  while (nStart <= strList.size()) {
    size_t nEnd = strList.find(',', nStart);
    if (nEnd == std::string::npos) nEnd = strList.size();
    std::string item = strList.substr(nStart, nEnd - nStart);
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    if (a != std::string::npos) vec.push_back(item.substr(a, b - a + 1));
    nStart = nEnd + 1;
  }
  return vec;
}

bool IsNatsUrl(const std::string& strUrl) {
  for (const char* pszScheme : {"nats://", "tls://"}) {
    std::string scheme = pszScheme;
    if (strUrl.compare(0, scheme.size(), scheme) == 0) {
      std::string rest = strUrl.substr(scheme.size());
      // The last '@' ends the user information, so a password may itself contain one.
      size_t at = rest.rfind('@');
      if (at != std::string::npos) rest = rest.substr(at + 1);
      return !rest.empty() && rest[0] != ':' && rest.find_first_of(" \t/") == std::string::npos;
    }
  }
  return false;
}

std::string RedactUrl(const std::string& strUrl) {
  size_t nScheme = strUrl.find("://");
  size_t nFrom = nScheme == std::string::npos ? 0 : nScheme + 3;
  size_t at = strUrl.rfind('@');
  // An '@' before the end of the scheme is not taken for user information.
  if (at == std::string::npos || at < nFrom) return strUrl;
  return strUrl.substr(0, nFrom) + "***" + strUrl.substr(at);
}

std::string PrintableText(const std::string& str, size_t cbMax) {
  try {
    std::string out;
    for (size_t i = 0; i < str.size(); ++i) {
      // Tested before a byte is added, so a text of exactly cbMax bytes stays whole, and a cut one
      // is cbMax + 3 long.
      if (out.size() >= cbMax) {
        out += "...";
        break;
      }
      unsigned char c = static_cast<unsigned char>(str[i]);
      out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out;
  } catch (...) {
    return std::string();
  }
}

std::string Setting(const char* pszName) {
  const char* psz = getenv(pszName);
  // A string must not be built from a null pointer; callers can't tell an unset variable from an
  // empty one.
  return psz != nullptr ? psz : "";
}

}  // namespace tavrovexac
