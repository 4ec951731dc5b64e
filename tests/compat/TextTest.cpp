// Text conversion between UTF-8 and wide text, and the wide string calls.
#include <gtest/gtest.h>

#include <string>

#include "compat/win32.h"

namespace {

// Pins the compat layer's conversions between UTF-8 and wide text, and its wide string helpers.
// The round trip asks for a size, converts, and goes back, comparing the final text with the
// sample. The two table tests make one call per row and check the returned count, the last error
// when that count is 0, and the text when a row gives one. Between them they cover explicit and
// terminated lengths, size queries, short buffers, malformed input and refused arguments.
TEST(TextTest, RoundTripsThroughBothDirections) {
  const wchar_t* apwszCases[] = {L"plain", L"Gr\u00FC\u00DFe", L"\u4E2D\u6587", L"emoji \U0001F600",
                                 L"x"};
  for (const wchar_t* pwsz : apwszCases) {
    // With no buffer the call only reports the bytes needed. The second sample needs 8: three
    // ASCII letters, two letters of two bytes each, and the terminator.
    int cb = WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_GT(cb, 0);
    std::string str(static_cast<size_t>(cb), '\0');
    // Sized under CP_UTF8 but converted under CP_ACP: the equal count holds only if both code
    // pages mean UTF-8 here.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, pwsz, -1, &str[0], cb, nullptr, nullptr), cb);
    EXPECT_EQ(str.back(), '\0');  // -1 counts the terminator
    int cch = MultiByteToWideChar(CP_UTF8, 0, str.c_str(), -1, nullptr, 0);
    ASSERT_EQ(cch, lstrlenW(pwsz) + 1);
    std::wstring wstr(static_cast<size_t>(cch), L'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, str.c_str(), -1, &wstr[0], cch), cch);
    EXPECT_STREQ(wstr.c_str(), pwsz);
  }
}

TEST(TextTest, MultiByteToWideCases) {
  struct Case {
    const char* pszName;
    const char* pszSrc;
    int cbSrc;
    DWORD dwFlags;
    int cchDst;
    // Malformed input shows in this count. E4 B8 is a valid start cut short and becomes one
    // U+FFFD, so "a" plus it gives 2; C0 AF gives 2 and ED A0 80 gives 3, one for each byte.
    int nResult;
    DWORD dwError;            // checked when nResult is 0
    const wchar_t* pwszText;  // checked when not null
  } aCases[] = {
      {"explicit length, no terminator", "abc", 3, 0, 8, 3, 0, L"abc"},
      {"size query", "abc", -1, 0, 0, 4, 0, nullptr},
      {"short buffer", "abc", -1, 0, 3, 0, ERROR_INSUFFICIENT_BUFFER, nullptr},
      {"zero length", "abc", 0, 0, 8, 0, ERROR_INVALID_PARAMETER, nullptr},
      {"invalid byte replaced",
       "a\xFF"
       "b",
       3, 0, 8, 3, 0,
       L"a\uFFFD"
       "b"},
      {"truncated sequence replaced", "a\xE4\xB8", 3, 0, 8, 2, 0, L"a\uFFFD"},
      {"overlong replaced per byte", "\xC0\xAF", 2, 0, 8, 2, 0, L"\uFFFD\uFFFD"},
      {"surrogate encoding replaced", "\xED\xA0\x80", 3, 0, 8, 3, 0, L"\uFFFD\uFFFD\uFFFD"},
      {"invalid refused when asked", "a\xFF", 2, MB_ERR_INVALID_CHARS, 8, 0,
       ERROR_NO_UNICODE_TRANSLATION, nullptr},
      {"unknown flag", "a", 1, 0x1, 8, 0, ERROR_INVALID_FLAGS, nullptr},
  };
  for (const Case& c : aCases) {
    // Eight units is the largest cchDst in the table; a row claiming more would let the call write
    // past the array.
    WCHAR wszBuf[8] = {};
    // Cleared for each row so that an error left by an earlier one cannot satisfy the check below.
    SetLastError(0);
    int n = MultiByteToWideChar(CP_UTF8, c.dwFlags, c.pszSrc, c.cbSrc, c.cchDst ? wszBuf : nullptr,
                                c.cchDst);
    EXPECT_EQ(n, c.nResult) << c.pszName;
    if (c.nResult == 0) {
      EXPECT_EQ(GetLastError(), c.dwError) << c.pszName;
    }
    if (c.pwszText) {
      EXPECT_EQ(std::wstring(wszBuf, static_cast<size_t>(n)), c.pwszText) << c.pszName;
    }
  }
}

TEST(TextTest, WideToMultiByteCases) {
  const wchar_t wszSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  // One past the last code point. This needs a 32-bit wchar_t; 16 bits would cut the value to 0.
  const wchar_t wszTooLarge[] = {static_cast<wchar_t>(0x110000), 0};
  BOOL bUsed = FALSE;
  struct Case {
    const char* pszName;
    const wchar_t* pwszSrc;
    int cchSrc;
    DWORD dwFlags;
    int cbDst;
    const char* pszDefault;
    BOOL* pbUsed;
    // In bytes: the size query gives 3, two for U+00FC and one for the terminator, so a buffer of
    // 2 is short. The lone surrogate row gives 4, one for "a" and three for U+FFFD.
    int nResult;
    DWORD dwError;
    const char* pszText;
  } aCases[] = {
      {"explicit length", L"abc", 2, 0, 8, nullptr, nullptr, 2, 0, "ab"},
      {"size query", L"\u00FC", -1, 0, 0, nullptr, nullptr, 3, 0, nullptr},
      {"short buffer", L"\u00FC", -1, 0, 2, nullptr, nullptr, 0, ERROR_INSUFFICIENT_BUFFER,
       nullptr},
      {"zero length", L"abc", 0, 0, 8, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER, nullptr},
      {"lone surrogate replaced", wszSurrogate, 2, 0, 8, nullptr, nullptr, 4, 0, "a\xEF\xBF\xBD"},
      {"past U+10FFFF replaced", wszTooLarge, 1, 0, 8, nullptr, nullptr, 3, 0, "\xEF\xBF\xBD"},
      {"invalid refused when asked", wszSurrogate, 2, WC_ERR_INVALID_CHARS, 8, nullptr, nullptr, 0,
       ERROR_NO_UNICODE_TRANSLATION, nullptr},
      {"default char with UTF-8", L"a", 1, 0, 8, "?", nullptr, 0, ERROR_INVALID_PARAMETER, nullptr},
      {"used-default flag with UTF-8", L"a", 1, 0, 8, nullptr, &bUsed, 0, ERROR_INVALID_PARAMETER,
       nullptr},
  };
  for (const Case& c : aCases) {
    char szBuf[8] = {};
    SetLastError(0);
    int n = WideCharToMultiByte(CP_UTF8, c.dwFlags, c.pwszSrc, c.cchSrc, c.cbDst ? szBuf : nullptr,
                                c.cbDst, c.pszDefault, c.pbUsed);
    EXPECT_EQ(n, c.nResult) << c.pszName;
    if (c.nResult == 0) {
      EXPECT_EQ(GetLastError(), c.dwError) << c.pszName;
    }
    if (c.pszText) {
      EXPECT_EQ(std::string(szBuf, static_cast<size_t>(n)), c.pszText) << c.pszName;
    }
  }
}

TEST(TextTest, CompareIgnoringCaseAndLength) {
  EXPECT_EQ(lstrcmpiW(L"Sentinel", L"SENTINEL"), 0);
  // Decided by c against D once case is ignored; by raw character values "abc" would sort after
  // "ABD".
  EXPECT_LT(lstrcmpiW(L"abc", L"ABD"), 0);
  EXPECT_GT(lstrcmpiW(L"abcd", L"ABC"), 0);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(L"four"), 4);
}

}  // namespace
