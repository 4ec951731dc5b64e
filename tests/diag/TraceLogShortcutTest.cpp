// The log call's shortcuts (a format without conversions taken as the
// message, the thread part written by hand, ASCII function names widened
// without the code-page conversion) give the lines of the general path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RawStdout.h"
#include "StdoutCapture.h"
#include "compat/win32.h"
#include "diag/TraceFormat.h"
#include "diag/TraceLog.h"

using ::testing::ElementsAre;

namespace {

TEST(TraceLogShortcut, LinesWithAndWithoutConversions) {
  vexa_test::CStdoutCapture capture;
  TraceLog("C::Op", "F", 1, 0, L"[vexaep][C][Op] Enter");
  TraceLog("C::Op", "F", 1, 0, L"[vexaep][C][Op] %s Enter", L"{A}");
  // There is no argument here, yet the format cannot be taken as it stands: %% has to come out as
  // a single percent sign. Level 3 also leaves the function name out of the line.
  TraceLog("C::Op", "F", 1, 3, L"100%% done");
  TraceLog("C::Op", "F", 1, 3, L"");
  // The format ends in its own newline, and the expected list shows that no second, empty line
  // follows. U+FF1A comes out as the three bytes EF BC 9A.
  TraceLog("C::Op", "F", 1, 0, L"[vexaep][C][Op] hVexaSink\xFF1A %d\n", 3);
  EXPECT_THAT(capture.Lines(),
              ElementsAre("[TID:*][ORSK_LOG][C::Op][vexaep][C][Op] Enter",
                          "[TID:*][ORSK_LOG][C::Op][vexaep][C][Op] {A} Enter",
                          "[TID:*][ORSK_LOG]100% done", "[TID:*][ORSK_LOG]",
                          "[TID:*][ORSK_LOG][C::Op][vexaep][C][Op] hVexaSink\xEF\xBC\x9A 3"));
}

// Captured lines show the thread part as [TID:*], so the real number can only be checked on the
// raw bytes, which also show the newline that the call adds to the message.
TEST(TraceLogShortcut, ThreadPartCarriesTheCallersId) {
  RawStdout out;
  TraceLog(nullptr, "F", 1, 3, L"x");
  std::string strRaw = out.Bytes();
  EXPECT_EQ("[TID:" + std::to_string(GetCurrentThreadId()) + "][ORSK_LOG]x\n", strRaw);
}

TEST(TraceLogShortcut, FunctionNamesOfEveryKind) {
  const std::string strLongest(156, 'n');  // with the terminator, the most that fits
  const std::string strTooLong(157, 'n');
  struct Case {
    std::string strName;
    std::string strExpected;
  } cases[] = {
      {"CVexaEPProxy::Run", "[TID:*][ORSK_LOG][CVexaEPProxy::Run]m"},
      {"Caf\xC3\xA9::Run", "[TID:*][ORSK_LOG][Caf\xC3\xA9::Run]m"},  // UTF-8, converted
      {strLongest, "[TID:*][ORSK_LOG][" + strLongest + "]m"},
      {strTooLong, "[TID:*][ORSK_LOG]m"},  // does not fit: left out
      {"", "[TID:*][ORSK_LOG]m"},
  };
  for (const Case& c : cases) {
    vexa_test::CStdoutCapture capture;
    TraceLog(c.strName.c_str(), "F", 1, 0, L"m");
    EXPECT_THAT(capture.Lines(), ElementsAre(c.strExpected)) << c.strName.size();
  }
}

}  // namespace

namespace {

// What the general path writes: the format rewritten for the C library and
// formatted by it.
template <class T>
std::string Expected(const wchar_t* pwszFormat, T arg) {
  wchar_t wszNative[256];
  EXPECT_TRUE(vexa_diag::RewriteWideFormat(pwszFormat, wszNative, 256));
  // When the buffer is too small, swprintf returns a negative value, not the length needed, so the
  // buffer must exceed the longest result used here, 3000 characters and a little text around
  // them.
  std::wstring w(8192, L'\0');
  int n = swprintf(&w[0], w.size(), wszNative, arg);
  EXPECT_GE(n, 0);
  w.resize(static_cast<size_t>(n));
  std::string s;
  for (wchar_t c : w) s += static_cast<char>(c);  // ASCII cases only
  return "[TID:*][ORSK_LOG]" + s;
}

// Sends the same format and argument through TraceLog and through swprintf. The null name and
// level 3 keep the line down to the prefix that Expected puts in front. T must be the type that
// the conversion reads, since swprintf takes it as a variadic argument.
template <class T>
void ExpectSameAsGeneralPath(const wchar_t* pwszFormat, T arg) {
  vexa_test::CStdoutCapture capture;
  TraceLog(nullptr, "F", 1, 3, pwszFormat, arg);
  EXPECT_THAT(capture.Lines(), ElementsAre(Expected(pwszFormat, arg))) << pwszFormat;
}

TEST(TraceLogShortcut, NumbersAsTheCLibraryWritesThem) {
  const wchar_t* intFormats[] = {L"a %d b", L"%d%%", L"[%5d]", L"[%-3d]", L"%+d", L"%i"};
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, and a
  // list of mixed types would not compile. For 7, "[%5d]" gives four spaces before the digit and
  // "[%-3d]" two after it.
  for (int v : {0, 7, -7, 2147483647, -2147483647 - 1})
    for (const wchar_t* f : intFormats) ExpectSameAsGeneralPath(f, v);
  const wchar_t* unsignedFormats[] = {L"nRet = 0X%X", L"0x%08x", L"%u", L"%08X", L"%x", L"%#x"};
  // Zero matters for "%#x", which writes a plain 0 without the 0x prefix; 0xABC with "%08X" tests
  // the zero padding and gives 00000ABC.
  for (unsigned v : {0u, 1u, 0xE0010001u, 0xFFFFFFFFu, 0xABCu})
    for (const wchar_t* f : unsignedFormats) ExpectSameAsGeneralPath(f, v);
  for (long long v : {0ll, 42ll, -42ll, 9223372036854775807ll, -9223372036854775807ll - 1})
    ExpectSameAsGeneralPath(L"ACT %lld", v);
}

TEST(TraceLogShortcut, WideStringsShortLongAndMissing) {
  const std::wstring wstrLong(3000, L'y');  // longer than the line put together in place
  // "%-4s|" pads the empty string to four spaces, and "%.3s" cuts the braced text to "{B0".
  for (const wchar_t* pwsz : {L"", L"{B0000001-0001-0002-0807-060504030201}", wstrLong.c_str()})
    for (const wchar_t* f : {L"ID = %s Enter", L"[%s]", L"%-4s|", L"%.3s"})
      ExpectSameAsGeneralPath(f, pwsz);
  // The cast makes T a wide string pointer; a bare nullptr would deduce another type. The expected
  // text is whatever swprintf writes for a null string.
  ExpectSameAsGeneralPath(L"ID = %s", static_cast<const wchar_t*>(nullptr));
}

}  // namespace

namespace {

// Lines of threads logging at once come out whole, each exactly once.
TEST(TraceLogShortcut, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  vexa_test::CStdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        TraceLog("C::Op", "F", 1, 0, L"[vexaep][C][Op] writer %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  // A set drops duplicates, so the count of 1200 lines checked above is needed too: with all 1200
  // distinct texts found, none can be missing, doubled or torn.
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(1u, seen.count("[TID:*][ORSK_LOG][C::Op][vexaep][C][Op] writer " +
                               std::to_string(t) + " line " + std::to_string(i)));
}

}  // namespace
