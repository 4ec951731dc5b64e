// Text conversion between UTF-8 (the ANSI code page here) and wide UTF-32.
#include "compat/posix/text.h"

#include <string.h>
#include <wchar.h>

#include <new>

#include "compat/posix/errors.h"
#include "compat/posix/utf.h"

namespace compat {

namespace {

// Length of the sequence a lead byte starts and the bounds its second byte
// must lie in (which rules out overlong forms, surrogates and > U+10FFFF).
struct LeadInfo {
  int nLength;  // 0: not a lead byte
  // Read only for sequences of two bytes or more; lengths 0 and 1 leave both at 0. Bytes after the
  // second always use the plain range 0x80 to 0xBF.
  uint8_t uSecondMin, uSecondMax;
};

// The narrowed second-byte ranges do the checking: E0 80 would start a value below U+0800, and ED
// A0 would start U+D800. C0, C1, F5 and above, and stray continuation bytes fall through to length
// 0.
LeadInfo InfoOfLead(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

// Returns the number of characters the whole input needs, even when that exceeds cchDst; a null
// pwszDst only counts. Works by length alone, so a zero byte is decoded like any other and no
// terminator is added.
size_t DecodeUtf8(const char* pSrc, size_t cbSrc, WCHAR* pwszDst, size_t cchDst, bool* pbInvalid) {
  const auto* p = reinterpret_cast<const uint8_t*>(pSrc);
  *pbInvalid = false;
  // A leading ASCII run (all of a Base64 text) goes straight through.
  size_t i = 0;
  // Capping the run at the smaller size lets the copy loop test one bound. If the buffer fills
  // here, the main loop below still counts the rest.
  const size_t nRun = pwszDst ? (cbSrc < cchDst ? cbSrc : cchDst) : cbSrc;
  if (pwszDst)
    for (; i < nRun && p[i] < 0x80; ++i) pwszDst[i] = static_cast<WCHAR>(p[i]);
  else
    while (i < nRun && p[i] < 0x80) ++i;
  size_t nOut = i;
  // Counts even when nothing is stored, which keeps the measuring pass and the writing pass in
  // agreement.
  auto fnPut = [&](uint32_t u) {
    if (pwszDst && nOut < cchDst) pwszDst[nOut] = static_cast<WCHAR>(u);
    ++nOut;
  };
  while (i < cbSrc) {
    uint8_t b = p[i];
    LeadInfo info = InfoOfLead(b);
    if (info.nLength == 1) {
      fnPut(b);
      ++i;
      continue;
    }
    if (info.nLength == 0) {
      *pbInvalid = true;
      fnPut(kReplacementChar);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a broken sequence is replaced
    // by one U+FFFD and decoding resumes at the first byte that broke it.
    uint32_t u = b & (0xFF >> (info.nLength + 1));
    int nTaken = 1;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC. In E2 82 41 the loop stops with nTaken at 2, so
    // one replacement is written and 41 is decoded next as 'A'. Input ending inside a sequence
    // takes the same path.
    for (; nTaken < info.nLength && i + nTaken < cbSrc; ++nTaken) {
      uint8_t c = p[i + nTaken];
      uint8_t uMin = nTaken == 1 ? info.uSecondMin : 0x80;
      uint8_t uMax = nTaken == 1 ? info.uSecondMax : 0xBF;
      if (c < uMin || c > uMax) break;
      u = (u << 6) | (c & 0x3F);
    }
    if (nTaken == info.nLength) {
      fnPut(u);
    } else {
      *pbInvalid = true;
      fnPut(kReplacementChar);
    }
    i += nTaken;
  }
  return nOut;
}

// Same counting contract as DecodeUtf8, in bytes. A buffer that is too short can cut a character
// in the middle, so the callers here measure first.
size_t EncodeUtf8(const WCHAR* pwszSrc, size_t cchSrc, char* pDst, size_t cbDst, bool* pbInvalid) {
  *pbInvalid = false;
  // A leading ASCII run (all of a Base64 text) goes straight through.
  size_t i = 0;
  const size_t nRun = pDst ? (cchSrc < cbDst ? cchSrc : cbDst) : cchSrc;
  if (pDst)
    for (; i < nRun && static_cast<uint32_t>(pwszSrc[i]) < 0x80; ++i)
      pDst[i] = static_cast<char>(pwszSrc[i]);
  else
    while (i < nRun && static_cast<uint32_t>(pwszSrc[i]) < 0x80) ++i;
  size_t nOut = i;
  auto fnPut = [&](uint32_t b) {
    if (pDst && nOut < cbDst) pDst[nOut] = static_cast<char>(b);
    ++nOut;
  };
  for (; i < cchSrc; ++i) {
    // As an unsigned value, a negative WCHAR becomes larger than 0x10FFFF and is replaced below.
    uint32_t u = static_cast<uint32_t>(pwszSrc[i]);
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      *pbInvalid = true;
      // The replacement is then encoded like any other character, taking three bytes.
      u = kReplacementChar;
    }
    if (u < 0x80) {
      fnPut(u);
    } else if (u < 0x800) {
      fnPut(0xC0 | (u >> 6));
      fnPut(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      fnPut(0xE0 | (u >> 12));
      fnPut(0x80 | ((u >> 6) & 0x3F));
      fnPut(0x80 | (u & 0x3F));
    } else {
      // U+1F600 becomes F0 9F 98 80.
      fnPut(0xF0 | (u >> 18));
      fnPut(0x80 | ((u >> 12) & 0x3F));
      fnPut(0x80 | ((u >> 6) & 0x3F));
      fnPut(0x80 | (u & 0x3F));
    }
  }
  return nOut;
}

// Measures, sizes the string, then encodes into it. False means invalid input in strict mode,
// where *pstrOut is left untouched, or failed allocation; otherwise bad characters are replaced.
bool WideToUtf8(const WCHAR* pwsz, size_t cch, bool bStrict, std::string* pstrOut) {
  bool bInvalid = false;
  size_t cb = EncodeUtf8(pwsz, cch, nullptr, 0, &bInvalid);
  if (bInvalid && bStrict) return false;
  try {
    pstrOut->assign(cb, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  EncodeUtf8(pwsz, cch, cb ? &(*pstrOut)[0] : nullptr, cb, &bInvalid);
  return true;
}

// The mirror of WideToUtf8, with the same two passes and the same meaning of false.
bool Utf8ToWide(const char* psz, size_t cb, bool bStrict, std::wstring* pwstrOut) {
  bool bInvalid = false;
  size_t cch = DecodeUtf8(psz, cb, nullptr, 0, &bInvalid);
  if (bInvalid && bStrict) return false;
  try {
    pwstrOut->assign(cch, L'\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  DecodeUtf8(psz, cb, cch ? &(*pwstrOut)[0] : nullptr, cch, &bInvalid);
  return true;
}

}  // namespace compat

namespace {

bool IsUtf8CodePage(UINT uCodePage) { return uCodePage == CP_ACP || uCodePage == CP_UTF8; }

// Zero is unambiguous as a failure: empty input is refused, so a successful conversion returns at
// least 1.
int Fail(DWORD dwError) {
  SetLastError(dwError);
  return 0;
}

}  // namespace

int MultiByteToWideChar(UINT uCodePage, DWORD dwFlags, LPCSTR pszSrc, int cbMultiByte,
                        LPWSTR pwszDst, int cchWideChar) {
  if (!IsUtf8CodePage(uCodePage)) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
  if (!pszSrc || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !pwszDst))
    return Fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator is converted and counted, so "abc" returns 4. An explicit length adds
  // no terminator.
  size_t cbSrc = cbMultiByte == -1 ? strlen(pszSrc) + 1 : static_cast<size_t>(cbMultiByte);
  bool bInvalid = false;
  // Measuring before writing leaves the destination untouched on every failure.
  size_t cchNeeded = compat::DecodeUtf8(pszSrc, cbSrc, nullptr, 0, &bInvalid);
  if (bInvalid && (dwFlags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (cchNeeded > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  if (cchWideChar == 0) return static_cast<int>(cchNeeded);
  if (cchNeeded > static_cast<size_t>(cchWideChar)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  compat::DecodeUtf8(pszSrc, cbSrc, pwszDst, static_cast<size_t>(cchWideChar), &bInvalid);
  return static_cast<int>(cchNeeded);
}

int WideCharToMultiByte(UINT uCodePage, DWORD dwFlags, LPCWSTR pwszSrc, int cchWideChar,
                        LPSTR pszDst, int cbMultiByte, LPCSTR pszDefaultChar, BOOL* pbUsedDefault) {
  if (!IsUtf8CodePage(uCodePage)) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
  // Substitution reporting is not supported: passing either of the last two arguments fails the
  // call.
  if (!pwszSrc || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !pszDst) || pszDefaultChar || pbUsedDefault)
    return Fail(ERROR_INVALID_PARAMETER);
  size_t cchSrc = cchWideChar == -1 ? wcslen(pwszSrc) + 1 : static_cast<size_t>(cchWideChar);
  bool bInvalid = false;
  size_t cbNeeded = compat::EncodeUtf8(pwszSrc, cchSrc, nullptr, 0, &bInvalid);
  if (bInvalid && (dwFlags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (cbNeeded > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  if (cbMultiByte == 0) return static_cast<int>(cbNeeded);
  // A single U+20AC needs 3 bytes, so a 2-byte buffer fails here instead of receiving a partial
  // character.
  if (cbNeeded > static_cast<size_t>(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  compat::EncodeUtf8(pwszSrc, cchSrc, pszDst, static_cast<size_t>(cbMultiByte), &bInvalid);
  return static_cast<int>(cbNeeded);
}

// Null equals null and sorts before any string, even an empty one.
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  // Only ASCII letters fold, so accented letters differ by case. Folding to lower case puts '_'
  // (0x5F) before 'A' (compared as 0x61).
  auto fnFold = [](WCHAR c) -> uint32_t {
    uint32_t u = static_cast<uint32_t>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
  };
  for (;; ++a, ++b) {
    uint32_t ua = fnFold(*a), ub = fnFold(*b);
    // A prefix sorts first: for "ab" and "abc" the terminator 0 is compared with 'c', giving -1.
    if (ua != ub) return ua < ub ? -1 : 1;
    if (ua == 0) return 0;
  }
}

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }
