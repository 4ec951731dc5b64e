// Without tracekit.dll next to this test program the log never starts and
// every line still reaches standard output.
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "StdoutCapture.h"
#include "diag/LogLibrary.h"
#include "diag/TraceLog.h"

namespace {

TEST(LogAbsentTest, EveryStartFailsAndLinesStillReachStandardOutput) {
  diag_test::PrivateAppData appData;
  ASSERT_FALSE(std::filesystem::exists(diag_test::LibraryNextToExe()));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    vexa_test::CStdoutCapture capture;
    EXPECT_FALSE(InitializeLog());
    EXPECT_EQ(g_pLogger.load(), nullptr);
    EXPECT_EQ(g_pLogDllWrapper, nullptr);
    EXPECT_EQ(g_lLogRef, 0);
    VEXA_LOG(3, L"[vexaep][LogAbsentTest] line %d", i);
    EXPECT_TRUE(UninitializeLog());
    // The failed start itself writes nothing.
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{"[TID:*][ORSK_LOG][vexaep][LogAbsentTest] line " +
                                       std::to_string(i)});
  }
  EXPECT_FALSE(std::filesystem::exists(appData.LogFolder()));
}

}  // namespace
