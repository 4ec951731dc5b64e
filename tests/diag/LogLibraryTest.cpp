// Start and stop of the logging library with the stand-in tracekit.dll next
// to this test program (copied there by the build).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "StdoutCapture.h"
#include "diag/LogLibrary.h"
#include "diag/TraceLog.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class LogLibraryTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so a missing library is reported once by its path
  // and not as a string of failed starts.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(m_strLibrary)) << m_strLibrary; }
  // Each stop drops one reference, so a test that left early after two starts needs two stops here
  // before the logger is gone.
  void TearDown() override {
    while (g_pLogger.load() != nullptr) UninitializeLog();
  }

  // Exists before SetUp and until after TearDown, so it outlasts the log of the test.
  diag_test::PrivateAppData m_appData;
  std::string m_strLibrary = diag_test::LibraryNextToExe();
};

TEST_F(LogLibraryTest, TwoStartsLoadOnceAndTheSecondStopReleases) {
  ASSERT_TRUE(InitializeLog());
  CLogDllWrapper* pWrapper = g_pLogDllWrapper;
  ASSERT_NE(pWrapper, nullptr);
  ASSERT_TRUE(InitializeLog());
  // The second start must reuse the wrapper and only raise the count from 1 to 2.
  EXPECT_EQ(g_pLogDllWrapper, pWrapper);
  EXPECT_EQ(g_lLogRef, 2);
  {
    diag_test::TraceKitControl control(m_strLibrary, false);
    ASSERT_TRUE(control.Loaded());
    EXPECT_EQ(control.Count("TraceKitCtl_CreateCount"), 1);
  }

  // The count falls from 2 to 1, so the logger and the library must both stay.
  EXPECT_TRUE(UninitializeLog());
  EXPECT_NE(g_pLogger.load(), nullptr);
  EXPECT_TRUE(diag_test::IsLibraryLoaded(m_strLibrary));

  EXPECT_TRUE(UninitializeLog());
  EXPECT_EQ(g_pLogger.load(), nullptr);
  EXPECT_EQ(g_pLogDllWrapper, nullptr);
  EXPECT_EQ(g_lLogRef, 0);
  EXPECT_FALSE(diag_test::IsLibraryLoaded(m_strLibrary));

  // Afterwards lines reach standard output only, and a further stop changes nothing.
  vexa_test::CStdoutCapture capture;
  VEXA_LOG(3, L"[vexaep][LogLibraryTest] after the stop");
  EXPECT_TRUE(UninitializeLog());
  EXPECT_EQ(capture.Count("[TID:*][ORSK_LOG][vexaep][LogLibraryTest] after the stop"), 1u);
}

TEST_F(LogLibraryTest, TheLibraryReceivesTheTenSettingsInOrder) {
  ASSERT_TRUE(InitializeLog());
  diag_test::TraceKitControl control(m_strLibrary, false);
  ASSERT_TRUE(control.Loaded());

  struct Expected {
    LONG lId;
    VARTYPE vt;
    // Holds the value of a numeric setting and stays 0 for a text one; wsText is the reverse,
    // empty unless the type is 8.
    LONGLONG llValue;
    std::wstring wsText;
  };
  std::string strExe = diag_test::ExeName();
  // Listed in the order of the calls, which is not the order of the ids: id 9 comes third, between
  // 2 and 3. The executable's name is widened byte by byte, which is right only for ASCII names.
  const Expected expected[] = {
      {1, 22, 1, L""},   {2, 22, 1, L""},
      {9, 23, 10, L""},  {3, 22, 0, L""},
      {4, 3, 0, L""},    {5, 23, 3, L""},
      {6, 8, 0, L"log"}, {7, 23, 10, L""},
      {8, 22, 1, L""},   {10, 8, 0, std::wstring(strExe.begin(), strExe.end())},
  };
  auto settings = control.Settings();
  // Fatal on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(settings.size(), std::size(expected));
  for (size_t i = 0; i < settings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(settings[i].lId, expected[i].lId);
    EXPECT_EQ(settings[i].vt, expected[i].vt);
    EXPECT_EQ(settings[i].llValue, expected[i].llValue);
    EXPECT_EQ(std::wstring(settings[i].wszText), expected[i].wsText);
    EXPECT_EQ(settings[i].hrResult, S_OK);
  }

  // Init got the application-data folder's "Tavro\tavroscan" and the
  // executable's file name; the folder now exists.
  WCHAR wszFolder[MAX_PATH], wszName[MAX_PATH];
  ASSERT_TRUE(control.Fn<PFN_TRACEKITCTL_GETINITARGS>("TraceKitCtl_GetInitArgs")(wszFolder, wszName,
                                                                                 MAX_PATH));
  std::wstring wsFolder(wszFolder);
  // Separators are brought to one form first, since the folder passed to Init may use backslashes
  // where LogFolder does not.
  for (auto& c : wsFolder)
    if (c == L'\\') c = L'/';
  std::string strFolder = m_appData.LogFolder();
  EXPECT_EQ(wsFolder, std::wstring(strFolder.begin(), strFolder.end()));
  EXPECT_EQ(std::wstring(wszName), std::wstring(strExe.begin(), strExe.end()));
  EXPECT_TRUE(std::filesystem::is_directory(strFolder));
}

TEST_F(LogLibraryTest, LevelThreeReachesTheLogFileAndLevelZeroDoesNot) {
  ASSERT_TRUE(InitializeLog());
  std::string strFile;
  {
    diag_test::TraceKitControl control(m_strLibrary, false);
    // The path is asked for while the log runs, as the library is gone by the time the file is
    // read.
    strFile = control.LogFile();
  }
  // The extension is replaced, not appended: a program called host.exe would log to host.log.
  EXPECT_EQ(diag_test::Slashed(strFile),
            m_appData.LogFolder() + "/" +
                std::filesystem::path(diag_test::ExeName()).stem().string() + ".log");
  VEXA_LOG(3, L"[vexaep][LogLibraryTest] level three %d", 7);
  VEXA_LOG(0, L"[vexaep][LogLibraryTest] level zero");
  // Stopping before the read keeps the checks independent of when the library writes out its
  // lines.
  ASSERT_TRUE(UninitializeLog());

  auto lines = diag_test::ReadLines(strFile);
  std::string strAll;
  for (const auto& line : lines) strAll += line + "\n";
  EXPECT_THAT(strAll, HasSubstr("[ORSK_LOG][vexaep][LogLibraryTest] level three 7\n"));
  EXPECT_THAT(strAll, Not(HasSubstr("level zero")));
}

// The logging object and standard output get the same UTF-8 text, the
// object's without the added line break: characters outside ASCII, a lone
// surrogate (U+FFFD in both), and a line too long for the writers' stack
// buffers.
TEST_F(LogLibraryTest, TheLogFileAndStandardOutputGetTheSameText) {
  ASSERT_TRUE(InitializeLog());
  std::string strFile;
  {
    diag_test::TraceKitControl control(m_strLibrary, false);
    strFile = control.LogFile();
  }
  // Each of the 1500 characters takes three bytes in UTF-8, so the line passes 4500 bytes.
  const std::wstring wsLong(1500, static_cast<wchar_t>(0xFF1A));
  const std::wstring wsOdd = std::wstring(L"e\x00E9 ") + static_cast<wchar_t>(0xD800) + L"!";
  std::vector<std::string> out;
  {
    vexa_test::CStdoutCapture capture;
    VEXA_LOG(3, L"[vexaep][LogLibraryTest] odd %s end", wsOdd.c_str());
    VEXA_LOG(3, L"[vexaep][LogLibraryTest] long %s end", wsLong.c_str());
    out = capture.Lines();
  }
  ASSERT_TRUE(UninitializeLog());

  std::string strLong;
  for (size_t i = 0; i < wsLong.size(); ++i) strLong += "\xEF\xBC\x9A";
  const std::string expected[] = {
      "[TID:*][ORSK_LOG][vexaep][LogLibraryTest] odd e\xC3\xA9 \xEF\xBF\xBD! end",
      "[TID:*][ORSK_LOG][vexaep][LogLibraryTest] long " + strLong + " end",
  };
  EXPECT_THAT(out, ElementsAreArray(expected));
  std::string strAll;
  // Lines in the file carry real thread ids, so they are masked to match the * in the expected
  // text.
  for (const auto& line : diag_test::ReadLines(strFile))
    strAll += vexa_test::MaskThreadIds(line) + "\n";
  // The added line break pins the end of each line: text cut short or followed by anything more
  // would not match.
  for (const std::string& line : expected) EXPECT_THAT(strAll, HasSubstr(line + "\n"));
}

TEST_F(LogLibraryTest, FailedSettingsPrintTheirMessageAndTheStartGoesOn) {
  // Opened before the start and kept through it, so the library that InitializeLog uses is the one
  // holding the planted failures.
  diag_test::TraceKitControl control(m_strLibrary, true);
  ASSERT_TRUE(control.Loaded());
  auto fail = control.Fn<PFN_TRACEKITCTL_FAILSETPROPERTY>("TraceKitCtl_FailSetProperty");
  for (LONG lId = 1; lId <= 10; ++lId) fail(lId, E_FAIL);

  vexa_test::CStdoutCapture capture;
  EXPECT_TRUE(InitializeLog());
  // Messages follow the order of the calls: the file count, id 9, is third and the base name, id
  // 10, is last.
  const std::string expected[] = {
      "Set PROPERTY_MIN_LOG_LEVEL failed",
      "Set PROPERTY_LOG_PREFIX failed",
      "Set PROPERTY_MAX_FILE_COUNT failed",
      "Set PROPERTY_LOG_SOURCE_INFO failed",
      "Set PROPERTY_LOG_BUFLEVEL failed",
      "Set PROPERTY_LOG_BUFSECONDS failed",
      "Set PROPERTY_LOG_FILE_EXT failed",
      "Set PROPERTY_MAX_FILE_SIZE failed",
      "Set PROPERTY_STOP_LOGGING_IF_FULL_DISK failed",
      "Set PROPERTY_LOG_FILE_BASENAME failed",
  };
  EXPECT_THAT(capture.Lines(), ElementsAreArray(expected));
  // All ten calls were made, so a failed setting does not cut the sequence short.
  EXPECT_EQ(control.Settings().size(), 10u);
  EXPECT_TRUE(UninitializeLog());
}

// A start that fails once the library is loaded keeps neither the object
// nor the library, and the next start tries again.
TEST_F(LogLibraryTest, AFailedStartReleasesTheLibrary) {
  for (const char* pszFailure : {"TraceKitCtl_FailCreate", "TraceKitCtl_FailInit"}) {
    SCOPED_TRACE(pszFailure);
    {
      // A new control for each turn: once the library unloads at the end of a turn, its planted
      // failure goes with it and cannot affect the next.
      diag_test::TraceKitControl control(m_strLibrary, true);
      ASSERT_TRUE(control.Loaded());
      control.Fn<PFN_TRACEKITCTL_FAIL>(pszFailure)(E_FAIL);
      EXPECT_FALSE(InitializeLog());
      EXPECT_EQ(g_pLogger.load(), nullptr);
      EXPECT_EQ(g_pLogDllWrapper, nullptr);
      EXPECT_EQ(g_lLogRef, 0);
      EXPECT_EQ(control.Count("TraceKitCtl_LiveObjects"), 0);
      EXPECT_TRUE(UninitializeLog());
    }
    // Only the test's own handle held it.
    EXPECT_FALSE(diag_test::IsLibraryLoaded(m_strLibrary));
  }
  // Nothing is planted in the newly loaded library, so this start shows that the failed ones left
  // no state in the way.
  ASSERT_TRUE(InitializeLog());
  EXPECT_TRUE(UninitializeLog());
}

TEST_F(LogLibraryTest, TheLastStopReportsAFailedUninitAndStillReleases) {
  {
    diag_test::TraceKitControl control(m_strLibrary, true);
    ASSERT_TRUE(control.Loaded());
    control.Fn<PFN_TRACEKITCTL_FAIL>("TraceKitCtl_FailUninit")(E_FAIL);
    ASSERT_TRUE(InitializeLog());
    ASSERT_TRUE(InitializeLog());
    EXPECT_TRUE(UninitializeLog());  // not the last one: Uninit is not called
    // The count reaches 0 here, so Uninit runs and its failure becomes the return value, yet the
    // pointers below are still cleared.
    EXPECT_FALSE(UninitializeLog());
    EXPECT_EQ(g_pLogger.load(), nullptr);
    EXPECT_EQ(g_pLogDllWrapper, nullptr);
    // Can still be asked because the control holds the library after the log has let go of it.
    EXPECT_EQ(control.Count("TraceKitCtl_LiveObjects"), 0);
  }
  EXPECT_FALSE(diag_test::IsLibraryLoaded(m_strLibrary));
}

TEST_F(LogLibraryTest, OverlappingFirstStartsLoadTheLibraryOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> nReady{0};
  std::atomic<int> nStarted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and then spins until all eight have done so, which makes the first
      // starts overlap instead of running one after another.
      ++nReady;
      while (nReady.load() < kThreads) std::this_thread::yield();
      if (InitializeLog()) ++nStarted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nStarted.load(), kThreads);
  // Read after the joins, so no start is still changing it: eight successful starts leave a count
  // of 8.
  EXPECT_EQ(g_lLogRef, kThreads);
  {
    diag_test::TraceKitControl control(m_strLibrary, false);
    EXPECT_EQ(control.Count("TraceKitCtl_CreateCount"), 1);
  }
  // Needs as many stops as there were starts; only the eighth may unload the library.
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(UninitializeLog());
  EXPECT_FALSE(diag_test::IsLibraryLoaded(m_strLibrary));
}

}  // namespace
