// TraceLog on eight threads while the log is started and stopped over and
// over: no line may reach the logging object once its stop has begun
// closing it. The stand-in makes every Write linger, so that writers are
// inside the object whenever a stop comes, and counts any Write that
// arrives after the object's Uninit.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "diag/LogLibrary.h"
#include "diag/TraceLog.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 10;

class LogStopRaceTest : public ::testing::Test {
 protected:
  void Writer(int nIndex) {
    while (!m_bQuit.load()) {
      VEXA_LOG(3, L"[vexaep][LogStopRaceTest] writer %d", nIndex);
      ++m_anLines[static_cast<size_t>(nIndex)];
    }
  }
  // True once every writer wrote nMore further lines.
  bool EveryWriterAdvances(long nMore) {
    std::array<long, kThreads> anStart;
    for (int i = 0; i < kThreads; ++i) anStart[i] = m_anLines[i].load();
    return diag_test::WaitFor([&] {
      for (int i = 0; i < kThreads; ++i)
        if (m_anLines[i].load() < anStart[i] + nMore) return false;
      return true;
    });
  }

  diag_test::PrivateAppData m_appData;
  std::atomic<bool> m_bQuit{false};
  std::array<std::atomic<long>, kThreads> m_anLines{};
};

TEST_F(LogStopRaceTest, NoWriteReachesAStoppedLogger) {
  std::string strLibrary = diag_test::LibraryNextToExe();
  diag_test::TraceKitControl control(strLibrary, true);
  ASSERT_TRUE(control.Loaded());
  control.Fn<PFN_TRACEKITCTL_SETWRITEDELAY>("TraceKitCtl_SetWriteDelay")(20);

  diag_test::StdoutToNull quiet;  // keeps the flood of lines out of the test's output
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) writers.emplace_back([this, i] { Writer(i); });

  bool bAllStarted = true, bAllStopped = true, bAdvanced = true;
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    LONG lBefore = control.Count("TraceKitCtl_LinesWritten");
    bAllStarted &= InitializeLog();
    // Stop only once writers are busy inside the object.
    bAdvanced &= diag_test::WaitFor(
        [&] { return control.Count("TraceKitCtl_LinesWritten") >= lBefore + 4 * kThreads; });
    bAllStopped &= UninitializeLog();
    bAdvanced &= EveryWriterAdvances(3);
  }
  m_bQuit = true;
  for (auto& t : writers) t.join();

  EXPECT_TRUE(bAllStarted);
  EXPECT_TRUE(bAllStopped);
  EXPECT_TRUE(bAdvanced);
  EXPECT_EQ(control.Count("TraceKitCtl_CreateCount"), kRounds);
  EXPECT_EQ(control.Count("TraceKitCtl_StrayWrites"), 0);
  EXPECT_EQ(control.Count("TraceKitCtl_LiveObjects"), 0);
  EXPECT_EQ(g_pLogger.load(), nullptr);
}

}  // namespace
