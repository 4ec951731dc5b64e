// The stand-in logging library on its own: files, rotation, levels, line
// layout, flushing, a full disk and many writers.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "diag/TraceLogger.h"

using ::testing::ElementsAre;

namespace {

// Stores the number through lVal whatever the tag says. The 32-bit integer members of a VARIANT
// share storage, so VT_INT, VT_UINT and VT_I4 read the same bits and differ only in vt.
VARIANT IntValue(VARTYPE vt, LONG l) {
  VARIANT v{};
  v.vt = vt;
  v.lVal = l;
  return v;
}

// Gives each test a fresh logger and owns one reference to it. A test that releases the logger
// itself must set m_pLogger to null, or TearDown releases it a second time.
class TraceKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_control.Loaded());
    m_pfnCreate = m_control.Fn<PFN_TRACEKIT_CREATE>(TRACEKIT_CREATE_NAME);
    ASSERT_NE(m_pfnCreate, nullptr);
    void* pObject = nullptr;
    ASSERT_EQ(m_pfnCreate(&IID_ITraceLogger, &pObject), S_OK);
    m_pLogger = static_cast<ITraceLogger*>(pObject);
    m_strFolder = m_appData.Path() + "/logs";
  }
  void TearDown() override {
    // Null when SetUp failed before the creation or a test already released its logger; TearDown
    // runs in both cases. The live object count then exposes a leaked reference.
    if (m_pLogger != nullptr) m_pLogger->Release();
    EXPECT_EQ(m_control.Count("TraceKitCtl_LiveObjects"), 0);
  }
  // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
  // recorded.
  void Set(LONG lId, LONG lValue, VARTYPE vt = VT_INT) {
    VARIANT v = IntValue(vt, lValue);
    ASSERT_EQ(m_pLogger->SetProperty(lId, &v), S_OK) << lId;
  }
  // The VARIANT borrows a plain wide string without a BSTR's length prefix, so it must not be
  // given to SysStringLen or SysFreeString.
  void SetText(LONG lId, const wchar_t* pwsz) {
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = const_cast<wchar_t*>(pwsz);
    ASSERT_EQ(m_pLogger->SetProperty(lId, &v), S_OK) << lId;
  }
  // Call it after the settings, since SetProperty fails once Init has run. The folder is widened
  // char by char, which keeps ASCII paths intact but does not decode UTF-8.
  void Open() {
    SetText(PROPERTY_LOG_FILE_BASENAME, L"host.exe");
    std::wstring wsFolder(m_strFolder.begin(), m_strFolder.end());
    ASSERT_EQ(m_pLogger->Init(wsFolder.c_str(), L"unit"), S_OK);
  }
  // The logger drops the .exe of the base name: "host.exe" gives host.log, and the suffix ".1"
  // names the rotated host.1.log.
  std::string File(const char* pszSuffix = "") const {
    return m_strFolder + "/host" + pszSuffix + ".log";
  }

  // Members are built in this order and destroyed in reverse, so this object outlives the library
  // control below.
  diag_test::PrivateAppData m_appData;
  diag_test::TraceKitControl m_control{VEXA_TEST_LIB_DIR "/tracekit.dll", true};
  PFN_TRACEKIT_CREATE m_pfnCreate = nullptr;
  ITraceLogger* m_pLogger = nullptr;
  std::string m_strFolder;
};

TEST_F(TraceKitTest, CreateChecksTheInterfaceId) {
  // Starts non-null so that the last check proves a refused creation clears the pointer.
  void* pObject = reinterpret_cast<void*>(1);
  IID other = IID_ITraceLogger;
  other.Data1 ^= 1;
  EXPECT_EQ(m_pfnCreate(&other, &pObject), E_NOINTERFACE);
  EXPECT_EQ(pObject, nullptr);
}

TEST_F(TraceKitTest, LineLayoutFollowsLevelPrefixAndSourceSettings) {
  struct Case {
    LONG lPrefix;
    LONG lSourceInfo;
    const char* pszPattern;
  };
  // Each pattern must match the whole line. The source settings append file, line and function;
  // the prefix adds the time, the name given to Init and the level, where 2 reads "warning".
  const Case cases[] = {
      {0, 0, "two"},
      {0, 1, "two \\(File:12 Fn\\)"},
      {1, 0, "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\[unit\\]\\[warning\\] two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszPattern);
    // The first case uses the logger from SetUp. Later ones need a new one, because Init fixes the
    // settings.
    if (m_pLogger == nullptr) {
      void* pObject = nullptr;
      ASSERT_EQ(m_pfnCreate(&IID_ITraceLogger, &pObject), S_OK);
      m_pLogger = static_cast<ITraceLogger*>(pObject);
    }
    // Removes the previous case's file, so the single line found below belongs to this case.
    std::filesystem::remove_all(m_strFolder);
    // With the minimum at 1, level 0 is skipped with S_FALSE and level 2 is written.
    Set(PROPERTY_MIN_LOG_LEVEL, 1);
    Set(PROPERTY_LOG_PREFIX, c.lPrefix);
    Set(PROPERTY_LOG_SOURCE_INFO, c.lSourceInfo);
    Open();
    EXPECT_EQ(m_pLogger->IsLevelEnabled(0), S_FALSE);
    EXPECT_EQ(m_pLogger->Write(0, "File", "Fn", 11, "zero"), S_FALSE);
    EXPECT_EQ(m_pLogger->Write(2, "File", "Fn", 12, "two"), S_OK);
    EXPECT_EQ(m_pLogger->Uninit(), S_OK);
    m_pLogger->Release();
    m_pLogger = nullptr;
    auto lines = diag_test::ReadLines(File());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pszPattern))) << lines[0];
  }
}

TEST_F(TraceKitTest, FilesRotateAtTheSizeAndKeepTheCount) {
  Set(PROPERTY_LOG_PREFIX, 0);
  Set(PROPERTY_MAX_FILE_SIZE, 1, VT_UINT);
  Set(PROPERTY_MAX_FILE_COUNT, 3, VT_UINT);
  Open();
  // 1023 characters and a one-byte line end make 1024 bytes, so 5 * 1024 lines fill five files of
  // 1 MiB. A count of 3 leaves the current file and two rotated ones.
  const std::string strLine(1023, 'x');
  for (int i = 0; i < 5 * 1024; ++i)
    ASSERT_EQ(m_pLogger->Write(3, "", "", 0, strLine.c_str()), S_OK);
  ASSERT_EQ(m_pLogger->Uninit(), S_OK);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_strFolder)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), 1u << 20);
  }
  // Directory order is unspecified. Digits sort before letters, so host.log comes last.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("host.1.log", "host.2.log", "host.log"));
}

TEST_F(TraceKitTest, BufferedLinesAreFlushedOnTheInterval) {
  Set(PROPERTY_LOG_BUFLEVEL, 3, VT_I4);  // level 3 and below wait for the interval
  Set(PROPERTY_LOG_BUFSECONDS, 1, VT_UINT);
  Set(PROPERTY_LOG_PREFIX, 0);
  Open();
  ASSERT_EQ(m_pLogger->Write(3, "", "", 0, "buffered"), S_OK);
  // Polls for up to 5 s, leaving slack over the 1 s interval on a loaded machine.
  EXPECT_TRUE(diag_test::WaitFor(
      [&] { return diag_test::ReadLines(File()) == std::vector<std::string>{"buffered"}; },
      std::chrono::seconds(5)));
  // Level 4 is above the buffered level, so the line must be readable without waiting or closing
  // the log.
  ASSERT_EQ(m_pLogger->Write(4, "", "", 0, "at once"), S_OK);
  EXPECT_EQ(diag_test::ReadLines(File()), (std::vector<std::string>{"buffered", "at once"}));
}

// The full disk is /dev/full behind a symbolic link, a device whose every
// write fails with ENOSPC; Windows has no such device, so the case exists on
// POSIX only.
#ifndef _WIN32
TEST_F(TraceKitTest, AFullDiskStopsWritingOnlyWhenAskedTo) {
  for (LONG lStop : {1, 0}) {
    SCOPED_TRACE(lStop);
    if (m_pLogger == nullptr) {
      void* pObject = nullptr;
      ASSERT_EQ(m_pfnCreate(&IID_ITraceLogger, &pObject), S_OK);
      m_pLogger = static_cast<ITraceLogger*>(pObject);
    }
    std::filesystem::remove_all(m_strFolder);
    std::filesystem::create_directories(m_strFolder);
    // The link must exist before Open, so that opening host.log reaches the device. On the next
    // pass remove_all deletes the link, not its target.
    std::filesystem::create_symlink("/dev/full", File());
    Set(PROPERTY_STOP_LOGGING_IF_FULL_DISK, lStop);
    Open();
    m_pLogger->Write(3, "", "", 0, "no room");
    EXPECT_EQ(m_control.Count("TraceKitCtl_Stopped"), lStop);
    // After a stop, writes are skipped with S_FALSE; otherwise they still report S_OK although the
    // device takes nothing.
    EXPECT_EQ(m_pLogger->Write(3, "", "", 0, "still no room"), lStop ? S_FALSE : S_OK);
    EXPECT_EQ(m_pLogger->Uninit(), S_OK);
    m_pLogger->Release();
    m_pLogger = nullptr;
  }
}
#endif

TEST_F(TraceKitTest, SettingsAreCheckedAndFixedByInit) {
  VARIANT text{};
  text.vt = VT_BSTR;
  text.bstrVal = const_cast<wchar_t*>(L"../elsewhere");
  EXPECT_EQ(m_pLogger->SetProperty(PROPERTY_LOG_FILE_BASENAME, &text), E_INVALIDARG);
  VARIANT zero = IntValue(VT_UINT, 0);
  EXPECT_EQ(m_pLogger->SetProperty(PROPERTY_MAX_FILE_SIZE, &zero), E_INVALIDARG);
  // The text value is reused here as a wrong type for a numeric setting.
  EXPECT_EQ(m_pLogger->SetProperty(PROPERTY_MIN_LOG_LEVEL, &text), E_INVALIDARG);
  EXPECT_EQ(m_pLogger->SetProperty(42, &zero), E_INVALIDARG);
  Open();
  VARIANT one = IntValue(VT_INT, 1);
  // Any negative HRESULT is a failure; the exact code is left open.
  EXPECT_LT(m_pLogger->SetProperty(PROPERTY_MIN_LOG_LEVEL, &one), 0);
  EXPECT_LT(m_pLogger->Init(L"/tmp", L"again"), 0);
}

TEST_F(TraceKitTest, ManyWritersKeepEveryLineWhole) {
  Set(PROPERTY_LOG_PREFIX, 0);
  Open();
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value, as the loop changes it while the thread runs.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string strLine = "writer " + std::to_string(t) + " line " + std::to_string(i);
        m_pLogger->Write(3, "", "", 0, strLine.c_str());
      }
    });
  }
  // Joining comes before Uninit, since a write after it would be refused and its line missing from
  // the 4000 expected.
  for (auto& t : threads) t.join();
  ASSERT_EQ(m_pLogger->Uninit(), S_OK);
  auto lines = diag_test::ReadLines(File());
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The range [0-7] follows kThreads; change them together. Lines may come in any order, but two
  // mixed into one fail the match.
  std::regex whole("writer [0-7] line [0-9]+");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(TraceKitTest, AWriteAfterUninitIsRefusedAndCounted) {
  Open();
  ASSERT_EQ(m_pLogger->Uninit(), S_OK);
  EXPECT_LT(m_pLogger->Write(3, "", "", 0, "late"), 0);
  EXPECT_EQ(m_control.Count("TraceKitCtl_StrayWrites"), 1);
}

}  // namespace
