// The log call's line format and the rewriting of Windows-style wide formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "StdoutCapture.h"
#include "diag/TraceFormat.h"
#include "diag/TraceLog.h"

using ::testing::ElementsAre;

namespace {

struct FormatCase {
  const wchar_t* windows;
  const wchar_t* native;
};

// In the Windows wide convention %s and %c take wide arguments, which the C library spells %ls and
// %lc, while %hs and %S take narrow ones and become %s. Flags, width and precision stay in place,
// and a lone % at the end is copied unchanged.
TEST(TraceFormat, RewritesWideConventionForTheCLibrary) {
  const FormatCase cases[] = {
      {L"plain", L"plain"},
      {L"%s", L"%ls"},
      {L"a %s b %d c %c", L"a %ls b %d c %lc"},
      {L"%-10s|%5.2s", L"%-10ls|%5.2ls"},
      {L"%hs %S %ws", L"%s %s %ls"},
      {L"100%% %s", L"100%% %ls"},
      {L"0X%X 0x%08x %lld %u", L"0X%X 0x%08x %lld %u"},
      {L"trailing %", L"trailing %"},
  };
  for (const auto& c : cases) {
    wchar_t out[64];
    ASSERT_TRUE(vexa_diag::RewriteWideFormat(c.windows, out, 64));
    EXPECT_EQ(std::wstring(c.native), std::wstring(out));
  }
  // "%s%s" grows to "%ls%ls", six characters and a terminator, so three places are too few and the
  // rewrite has to report failure.
  wchar_t tiny[3];
  EXPECT_FALSE(vexa_diag::RewriteWideFormat(L"%s%s", tiny, 3));
}

// Level 0 puts the function name in the line and level 3 leaves it out; a null name is left out
// even at level 0. Five calls give four lines, because a null format writes nothing.
TEST(TraceLog, LineLayoutByLevelAndFunctionName) {
  vexa_test::CStdoutCapture capture;
  TraceLog("CVexaEPProxy::Run", "VexaEPProxy", 7, 0, L"[vexaep][CVexaEPProxy][Run] Enter");
  TraceLog("CVexaEPProxy::Run", "VexaEPProxy", 7, 3, L"[vexaep][CVexaEPProxy][Run] nRet = 0X%X",
           0xE0010001u);
  TraceLog(nullptr, "VexaEPProxy", 7, 0, L"no function %s %d", L"wide", 42);
  TraceLog("F", "F", 1, 0, L"already broken\n");
  TraceLog("F", "F", 1, 0, nullptr);
  EXPECT_THAT(
      capture.Lines(),
      ElementsAre("[TID:*][ORSK_LOG][CVexaEPProxy::Run][vexaep][CVexaEPProxy][Run] Enter",
                  "[TID:*][ORSK_LOG][vexaep][CVexaEPProxy][Run] nRet = 0XE0010001",
                  "[TID:*][ORSK_LOG]no function wide 42", "[TID:*][ORSK_LOG][F]already broken"));
}

TEST(TraceLog, ThreadIdIsTheCallersAndLongMessagesSurvive) {
  std::wstring big(5000, L'x');
  vexa_test::CStdoutCapture capture;
  TraceLog(nullptr, "F", 1, 3, L"%s", big.c_str());
  auto lines = capture.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("[TID:*][ORSK_LOG]" + std::string(5000, 'x'), lines[0]);
}

}  // namespace

struct CLogSample {
  static void Op(int) { VEXA_LOG(0, L"[vexaep][CLogSample][Op] Enter"); }
  // This function returns a function pointer, so its name stands in the middle of its declaration
  // with a parameter list on either side of the closing parenthesis. The logged name must still be
  // just CLogSample::Lookup.
  static void (*Lookup(const char*))() {
    VEXA_LOG(0, L"[vexaep][CLogSample][Lookup] Enter");
    return nullptr;
  }
};

namespace {

// File-scope code logs under the same names as outside the unnamed namespace.
void FileScopeOp() { VEXA_LOG(0, L"[vexaep][FileScopeOp] Enter"); }
struct CFileScopeSample {
  static void Op() { VEXA_LOG(0, L"[vexaep][CFileScopeSample][Op] Enter"); }
};

}  // namespace

// The expected names carry no return type, no parameters and no mark of the unnamed namespace. The
// samples log at level 0 because level 3 lines would not show the name.
TEST(TraceLog, MacroSuppliesTheQualifiedName) {
  vexa_test::CStdoutCapture capture;
  CLogSample::Op(1);
  CLogSample::Lookup("x");
  FileScopeOp();
  CFileScopeSample::Op();
  EXPECT_THAT(
      capture.Lines(),
      ElementsAre("[TID:*][ORSK_LOG][CLogSample::Op][vexaep][CLogSample][Op] Enter",
                  "[TID:*][ORSK_LOG][CLogSample::Lookup][vexaep][CLogSample][Lookup] Enter",
                  "[TID:*][ORSK_LOG][FileScopeOp][vexaep][FileScopeOp] Enter",
                  "[TID:*][ORSK_LOG][CFileScopeSample::Op][vexaep][CFileScopeSample][Op] Enter"));
}
