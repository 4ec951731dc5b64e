// The trust check on both platforms: a proper private install passes, bad
// paths are refused with their reason in the last error, and every change
// that lets someone else put or alter the library is refused. Each
// platform's file gives its separators and its cases.
#include "TrustCheckTest.h"

#include <gtest/gtest.h>

#include <string>

#include "BusTestUtil.h"
#include "loader/TrustCheck.h"

namespace trust_check_test {

DWORD Check(const std::string& strPath) {
  SetLastError(0);
  return GenLib::IsTrustedLibraryFile(bus_test::Wide(strPath).c_str()) ? 0 : GetLastError();
}

namespace {

TEST_F(TrustCheck, AcceptsProperInstall) {
  EXPECT_EQ(0u, Check(Library()));
  // The other separator separates too, and doubled separators change nothing.
  const std::string strMixed =
      Root() + kOtherSeparator + "sentinel" + kSeparator + kSeparator + "tavrovexac.dll";
  EXPECT_EQ(0u, Check(strMixed));
}

TEST_F(TrustCheck, RefusesBadPaths) {
  const std::string s(1, kSeparator);
  std::vector<PathCase> cases = {
      {"empty", "", ERROR_INVALID_PARAMETER},
      {"relative", "sentinel" + s + "tavrovexac.dll", ERROR_INVALID_PARAMETER},
      {"dot component", Joined(Root(), "." + s + "sentinel" + s + "tavrovexac.dll"),
       ERROR_INVALID_PARAMETER},
      {"dot-dot component", Joined(Sentinel(), ".." + s + "sentinel" + s + "tavrovexac.dll"),
       ERROR_INVALID_PARAMETER},
      {"missing file", Joined(Sentinel(), "missing.dll"), ERROR_FILE_NOT_FOUND},
      {"missing folder", Joined(Root(), "none" + s + "tavrovexac.dll"), ERROR_PATH_NOT_FOUND},
      {"directory", Sentinel(), ERROR_ACCESS_DENIED},
      {"file used as folder", Joined(Library(), "x.dll"), ERROR_ACCESS_DENIED},
  };
  for (PathCase& c : PlatformBadPaths({Root(), Sentinel(), Library()})) cases.push_back(c);
  for (const PathCase& c : cases) EXPECT_EQ(c.dwError, Check(c.strPath)) << c.pszName;
  SetLastError(0);
  EXPECT_FALSE(GenLib::IsTrustedLibraryFile(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Each case changes one thing about a fresh proper install of its own; each
// must be refused. (No fixture: on Windows one install at a time holds the
// registry.)
TEST(TrustCheckUnsafe, RefusesUnsafeInstalls) {
  for (const UnsafeCase& c : UnsafeInstalls()) {
    SCOPED_TRACE(c.pszName);
    vexa_test::CPrivateInstall install;
    ASSERT_TRUE(install.Ok()) << install.Error();
    const Paths paths{install.Folder(), Joined(install.Folder(), "sentinel"),
                      install.LibraryPath()};
    ASSERT_EQ(0u, Check(paths.strLibrary));
    ASSERT_TRUE(c.pfnBreak(paths));
    if (c.dwError == kAnyRefusal) {
      EXPECT_NE(0u, Check(paths.strLibrary));
    } else {
      EXPECT_EQ(c.dwError, Check(paths.strLibrary));
    }
  }
}

}  // namespace
}  // namespace trust_check_test
