// LoadVexacDll, GetVexaFunAddr and FreeVexacDll over a private install of the
// stand-in library: results, g_pDllWrapperEx and the exact log lines with
// their levels.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BusTestUtil.h"
#include "LogRecorder.h"
#include "PrivateInstall.h"
#include "bus/VexacApi.h"
#include "bus/VexacLoader.h"

namespace {

using bus_test::Enter;
using bus_test::Failure;
using bus_test::Leave;
using bus_test::Wide;
using vexa_test::CLogLine;
using vexa_test::CPrivateInstall;
using vexa_test::EVexacBuild;

// Runs the load, look-up and free calls against a library installed in a folder of its own, and
// after each step compares the result, the global wrapper pointer and the recorded log. The normal
// order is load, look up, free; several tests break it on purpose to pin down what is logged then.
// The wrapper is shared by the whole process, so a test must not leave one behind for the next. A
// failure logged at level 2 means there was no wrapper, and level 3 means the path, the load or
// the look-up itself failed.
const HRESULT kFail = static_cast<HRESULT>(0x80004005);

class VexacLoader : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override { ASSERT_TRUE(m_install.Ok()) << m_install.Error(); }
  void TearDown() override {
    // Reached with a live wrapper when a test ends early on an ASSERT or does not free it itself.
    // It runs before m_install is destroyed.
    if (g_pDllWrapperEx != nullptr) FreeVexacDll();
  }
  std::string Sentinel() const { return m_install.Folder() + "/sentinel"; }
  // True while the file at strPath is mapped into the process.
  static bool IsMapped(const std::string& strPath) {
    // RTLD_NOLOAD yields a handle only if the file is already loaded. That handle counts as a
    // reference, so without the dlclose the probe itself would keep the library mapped.
    void* h = dlopen(strPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  }

  CPrivateInstall m_install;
  vexa_test::CLogRecorder m_log;
};

TEST_F(VexacLoader, LoadsTheInstalledLibraryAndReleasesIt) {
  ASSERT_EQ(S_OK, LoadVexacDll(m_install.LibraryPathW().c_str()));
  ASSERT_NE(nullptr, g_pDllWrapperEx);
  EXPECT_NE(nullptr, g_pDllWrapperEx->GetModule());
  EXPECT_TRUE(IsMapped(m_install.LibraryPath()));
  FreeVexacDll();
  EXPECT_EQ(nullptr, g_pDllWrapperEx);
  EXPECT_FALSE(IsMapped(m_install.LibraryPath()));
  // Lines() is compared as a whole, so an extra line, a missing one or a changed order fails the
  // test.
  EXPECT_EQ((std::vector<CLogLine>{Enter("LoadVexacDll"), Leave("LoadVexacDll"),
                                   Enter("FreeVexacDll"), Leave("FreeVexacDll")}),
            m_log.Lines());
}

TEST_F(VexacLoader, MissingOrEmptyPathCreatesNothing) {
  // The cast gives both list elements one type; a bare nullptr would stop the loop's list type
  // from being deduced.
  for (const wchar_t* pwszPath : {static_cast<const wchar_t*>(nullptr), L""}) {
    m_log.Clear();
    EXPECT_EQ(kFail, LoadVexacDll(pwszPath));
    // A bad path is turned down before a wrapper exists, unlike an unloadable file, which leaves
    // an empty wrapper behind.
    EXPECT_EQ(nullptr, g_pDllWrapperEx);
    EXPECT_EQ(
        (std::vector<CLogLine>{Enter("LoadVexacDll"),
                               Failure(3, "LoadVexacDll", "pwszDllPath Is Null or Empty Failed"),
                               Leave("LoadVexacDll")}),
        m_log.Lines());
  }
}

// Files that must not load: the wrapper stays without a module, the line
// carries the reason, and a later FreeVexacDll finds the wrapper.
TEST_F(VexacLoader, UnloadableFilesLeaveAnEmptyWrapper) {
  const std::string strNotLib = Sentinel() + "/notalib.dll";
  ASSERT_TRUE(bus_test::WriteFile(strNotLib, "not a library\n", 0644));
  const std::string strLink = Sentinel() + "/link.dll";
#ifdef _WIN32
  const int kLinkError = 2;  // Wine shows a symbolic link it made as a missing file
#else
  const int kLinkError = 5;
#endif
  // The link points at the library that loads under its own path, so the refusal comes from the
  // link and not from the content.
  ASSERT_EQ(0, symlink(m_install.LibraryPath().c_str(), strLink.c_str()));
  const std::string strGroupWritable = Sentinel() + "/groupw.dll";
  // The content is no library either, yet 5 is expected and not 193: the permission check has to
  // come before the content is judged.
  ASSERT_TRUE(bus_test::WriteFile(strGroupWritable, "x", 0664));

  // nError is the Win32 code expected in the log: 2 file not found, 3 path not found, 5 access
  // denied, 193 bad executable format. A missing file in an existing folder gives 2, while a
  // missing folder gives 3.
  struct Case {
    const char* pszName;
    std::string strPath;
    int nError;
  } cases[] = {
      {"missing file", Sentinel() + "/missing.dll", 2},
      {"missing folder", m_install.Folder() + "/nowhere/tavrovexac.dll", 3},
      {"directory", Sentinel(), 5},
      {"not a library", strNotLib, 193},
      {"symbolic link", strLink, kLinkError},
      {"group-writable file", strGroupWritable, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_log.Clear();
    EXPECT_EQ(kFail, LoadVexacDll(Wide(c.strPath).c_str()));
    ASSERT_NE(nullptr, g_pDllWrapperEx);
    EXPECT_EQ(nullptr, g_pDllWrapperEx->GetModule());
    EXPECT_EQ((std::vector<CLogLine>{
                  Enter("LoadVexacDll"),
                  Failure(3, "LoadVexacDll",
                          "GetModule GetLastError() = " + std::to_string(c.nError) + " Failed"),
                  Leave("LoadVexacDll")}),
              m_log.Lines());

    m_log.Clear();
    // Clears the code left by the failed load, so the 0 in the expected line shows that a look-up
    // without a module sets no error of its own.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetVexaFunAddr("OpenBus"));
    EXPECT_EQ((std::vector<CLogLine>{
                  Failure(3, "GetVexaFunAddr", "GetFunAddress GetLastError() = 0 Failed")}),
              m_log.Failures());

    m_log.Clear();
    // Freeing a wrapper that holds no module is no failure, and it gives the next case a null
    // pointer to start from.
    FreeVexacDll();
    EXPECT_EQ(nullptr, g_pDllWrapperEx);
    EXPECT_TRUE(m_log.Failures().empty());
  }
  // The refused link never brought its target in.
  EXPECT_FALSE(IsMapped(m_install.LibraryPath()));
}

TEST_F(VexacLoader, WithoutWrapperLookupAndFreeLogLevelTwo) {
  EXPECT_EQ(nullptr, GetVexaFunAddr("OpenBus"));
  FreeVexacDll();
  EXPECT_EQ(
      (std::vector<CLogLine>{
          Enter("GetVexaFunAddr"), Failure(2, "GetVexaFunAddr", "g_pDllWrapperEx Is NULL Failed"),
          Leave("GetVexaFunAddr"), Enter("FreeVexacDll"),
          Failure(2, "FreeVexacDll", "g_pDllWrapperEx Is NULL Failed"), Leave("FreeVexacDll")}),
      m_log.Lines());
}

TEST_F(VexacLoader, SecondFreeAndLookupAfterFreeLogLevelTwo) {
  ASSERT_EQ(S_OK, LoadVexacDll(m_install.LibraryPathW().c_str()));
  FreeVexacDll();
  // Drops the lines of the load and the first free, so only the two late calls are compared.
  m_log.Clear();
  EXPECT_EQ(nullptr, GetVexaFunAddr("OpenBus"));
  FreeVexacDll();
  EXPECT_EQ((std::vector<CLogLine>{Failure(2, "GetVexaFunAddr", "g_pDllWrapperEx Is NULL Failed"),
                                   Failure(2, "FreeVexacDll", "g_pDllWrapperEx Is NULL Failed")}),
            m_log.Failures());
}

TEST_F(VexacLoader, MissingOrAbsentNameGivesNull) {
  ASSERT_EQ(S_OK, LoadVexacDll(m_install.LibraryPathW().c_str()));
  m_log.Clear();
  EXPECT_EQ(nullptr, GetVexaFunAddr("NoSuchFunction"));
  // The look-up above left 127 (procedure not found). A null name sets no code, so without this
  // reset the second line would show 127 again.
  SetLastError(0);
  EXPECT_EQ(nullptr, GetVexaFunAddr(nullptr));
  EXPECT_EQ((std::vector<CLogLine>{
                Failure(3, "GetVexaFunAddr", "GetFunAddress GetLastError() = 127 Failed"),
                Failure(3, "GetVexaFunAddr", "GetFunAddress GetLastError() = 0 Failed")}),
            m_log.Failures());
}

// A repeated load replaces the earlier wrapper instead of losing it (the
// sanitizer build would report the leak).
TEST_F(VexacLoader, RepeatedLoadReleasesTheEarlierWrapper) {
  ASSERT_EQ(S_OK, LoadVexacDll(m_install.LibraryPathW().c_str()));
  ASSERT_EQ(S_OK, LoadVexacDll(m_install.LibraryPathW().c_str()));
  // One free must be enough: had the second load kept the first one's reference, the library would
  // still be mapped below.
  FreeVexacDll();
  EXPECT_FALSE(IsMapped(m_install.LibraryPath()));
}

// This suite has no TearDown of its own, and the install is made in the test body because the
// build to install comes from GetParam().
class VexacLoaderBuilds : public ::testing::TestWithParam<EVexacBuild> {};

// Every name of the function table resolves, except HealthCheck in the
// 1.0.0.1002 build.
TEST_P(VexacLoaderBuilds, ResolvesTheFunctionTable) {
  CPrivateInstall install(GetParam());
  ASSERT_TRUE(install.Ok()) << install.Error();
  vexa_test::CLogRecorder log;
  ASSERT_EQ(S_OK, LoadVexacDll(install.LibraryPathW().c_str()));
  for (int i = 0; i < kVexacFunctionCount; ++i) {
    // With k1002 this is false for the single index kVexacHealthCheck, which is why exactly one
    // 127 line is expected further down.
    bool bExpected = !(i == kVexacHealthCheck && GetParam() == EVexacBuild::k1002);
    EXPECT_EQ(bExpected, GetVexaFunAddr(kVexacFunctionNames[i]) != nullptr)
        << kVexacFunctionNames[i];
  }
  FreeVexacDll();
  std::vector<CLogLine> vecExpected;
  if (GetParam() == EVexacBuild::k1002)
    vecExpected.push_back(
        Failure(3, "GetVexaFunAddr", "GetFunAddress GetLastError() = 127 Failed"));
  EXPECT_EQ(vecExpected, log.Failures());
}

INSTANTIATE_TEST_SUITE_P(Versions, VexacLoaderBuilds,
                         ::testing::Values(EVexacBuild::k1003, EVexacBuild::k1002),
                         [](const ::testing::TestParamInfo<EVexacBuild>& info) {
                           // GoogleTest appends this to the test name, so the results must be
                           // unique and hold only letters, digits and underscores.
                           return info.param == EVexacBuild::k1003 ? "v1003" : "v1002";
                         });

}  // namespace
