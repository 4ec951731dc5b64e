// The standard-output writer's own UTF-8 encoding gives exactly the bytes of
// the platform layer's conversion, including its replacement of surrogates
// and of values past U+10FFFF.
#include <gtest/gtest.h>

#include <string>

#include "RawStdout.h"
#include "compat/win32.h"
#include "diag/StdoutLine.h"

namespace {

std::string Converted(const std::wstring& w) {
  int cb = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                               nullptr, nullptr);
  std::string s(static_cast<size_t>(cb), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], cb, nullptr,
                      nullptr);
  return s;
}

TEST(StdoutLine, BytesAreThoseOfThePlatformConversion) {
  const std::wstring cases[] = {
      L"[TID:1][ORSK_LOG]plain ASCII\n",
      L"hVexaSink\xFF1A 3\n",                           // full-width colon
      std::wstring(L"e\x00E9 \x07FF \x0800 \xFFFF\n"),  // two- and three-byte forms
      std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"\n",
      std::wstring(1, static_cast<wchar_t>(0x10FFFF)) + L"\n",
      std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x" +
          std::wstring(1, static_cast<wchar_t>(0xDFFF)) + L"\n",  // surrogates
      std::wstring(1, static_cast<wchar_t>(0x110000)) + L"\n",    // past the range
      std::wstring(600, static_cast<wchar_t>(0xFF1A)) + L"\n",    // beyond the stack buffer
  };
  for (const std::wstring& w : cases) {
    RawStdout out;
    vexa_diag::WriteStdoutLine(w.c_str(), w.size());
    EXPECT_EQ(Converted(w), out.Bytes());
  }
}

TEST(StdoutLine, EmptyLineWritesNothing) {
  RawStdout out;
  vexa_diag::WriteStdoutLine(L"", 0);
  EXPECT_EQ("", out.Bytes());
}

}  // namespace
