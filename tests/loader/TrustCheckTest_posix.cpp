// The POSIX trust check: a proper install passes, and every way a file or a
// folder above it could have been put or changed by someone else is refused
// with its reason in the last error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "BusTestUtil.h"
#include "PrivateInstall.h"
#include "loader/TrustCheck.h"

namespace {

using bus_test::Wide;
using GenLib::IsTrustedLibraryFile;

const uid_t kStranger = 54321;

class TrustCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_install.Ok()) << m_install.Error(); }
  std::string Root() const { return m_install.Folder(); }
  std::string Sentinel() const { return Root() + "/sentinel"; }
  std::string Library() const { return m_install.LibraryPath(); }

  // The verdict and, when refused, the last error (0 when trusted).
  static DWORD Check(const std::string& strPath) {
    SetLastError(0);
    return IsTrustedLibraryFile(Wide(strPath).c_str()) ? 0 : GetLastError();
  }

  vexa_test::CPrivateInstall m_install;
};

TEST_F(TrustCheck, AcceptsProperInstall) {
  EXPECT_EQ(0u, Check(Library()));
  // Backslashes separate too, and doubled separators change nothing.
  std::string strBackslashed = Root() + "\\sentinel\\\\tavrovexac.dll";
  EXPECT_EQ(0u, Check(strBackslashed));
}

TEST_F(TrustCheck, AcceptsRootOwnedStickyFolder) {
  ASSERT_EQ(0, chmod(Sentinel().c_str(), 01777));
  EXPECT_EQ(0u, Check(Library()));
}

TEST_F(TrustCheck, RefusesBadPaths) {
  struct Case {
    const char* pszName;
    std::string strPath;
    DWORD dwError;
  } cases[] = {
      {"empty", "", ERROR_INVALID_PARAMETER},
      {"relative", "sentinel/tavrovexac.dll", ERROR_INVALID_PARAMETER},
      {"dot component", Root() + "/./sentinel/tavrovexac.dll", ERROR_INVALID_PARAMETER},
      {"dot-dot component", Sentinel() + "/../sentinel/tavrovexac.dll", ERROR_INVALID_PARAMETER},
      {"missing file", Sentinel() + "/missing.dll", ERROR_FILE_NOT_FOUND},
      {"missing folder", Root() + "/none/tavrovexac.dll", ERROR_PATH_NOT_FOUND},
      {"directory", Sentinel(), ERROR_ACCESS_DENIED},
      {"file used as folder", Library() + "/x.dll", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.dwError, Check(c.strPath)) << c.pszName;
  SetLastError(0);
  EXPECT_FALSE(IsTrustedLibraryFile(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// The three paths of an install, for the cases below.
struct Paths {
  std::string strRoot;
  std::string strSentinel;
  std::string strLibrary;
};

// Each case changes one thing about a fresh proper install; each must be
// refused.
TEST_F(TrustCheck, RefusesUnsafeInstalls) {
  struct Case {
    const char* pszName;
    int (*pfnBreak)(const Paths& p);
  } cases[] = {
      {"group-writable file", [](const Paths& p) { return chmod(p.strLibrary.c_str(), 0775); }},
      {"other-writable file", [](const Paths& p) { return chmod(p.strLibrary.c_str(), 0757); }},
      {"group-writable folder", [](const Paths& p) { return chmod(p.strSentinel.c_str(), 0775); }},
      {"other-writable folder without sticky bit",
       [](const Paths& p) { return chmod(p.strSentinel.c_str(), 0777); }},
      {"group-writable folder higher up",
       [](const Paths& p) { return chmod(p.strRoot.c_str(), 0770); }},
      {"file of another owner",
       [](const Paths& p) { return chown(p.strLibrary.c_str(), kStranger, 0); }},
      {"folder of another owner",
       [](const Paths& p) { return chown(p.strSentinel.c_str(), kStranger, 0); }},
      {"sticky folder of another owner",
       [](const Paths& p) {
         return chmod(p.strSentinel.c_str(), 01777) | chown(p.strSentinel.c_str(), kStranger, 0);
       }},
      {"file is a symbolic link",
       [](const Paths& p) {
         std::string strReal = p.strSentinel + "/real.dll";
         return rename(p.strLibrary.c_str(), strReal.c_str()) |
                symlink(strReal.c_str(), p.strLibrary.c_str());
       }},
      {"folder is a symbolic link",
       [](const Paths& p) {
         std::string strReal = p.strRoot + "/real";
         return rename(p.strSentinel.c_str(), strReal.c_str()) |
                symlink(strReal.c_str(), p.strSentinel.c_str());
       }},
      {"file is a fifo",
       [](const Paths& p) {
         return unlink(p.strLibrary.c_str()) | mkfifo(p.strLibrary.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    vexa_test::CPrivateInstall install;
    ASSERT_TRUE(install.Ok()) << install.Error();
    Paths paths{install.Folder(), install.Folder() + "/sentinel", install.LibraryPath()};
    ASSERT_EQ(0u, Check(paths.strLibrary));
    ASSERT_EQ(0, c.pfnBreak(paths));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Check(paths.strLibrary));
  }
}

}  // namespace
