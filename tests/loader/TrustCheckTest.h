// What the trust-check tests of both platforms share: the check's verdict,
// the paths of a private install, and the case tables that each platform's
// file (TrustCheckTest_posix.cpp, TrustCheckTest_win32.cpp) gives for the
// shared tests of TrustCheckTest.cpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrivateInstall.h"
#include "compat/win32.h"

namespace trust_check_test {

// The verdict and, when refused, the last error (0 when trusted).
DWORD Check(const std::string& strPath);

// Refused, with whichever last error the platform gives.
constexpr DWORD kAnyRefusal = 0xFFFFFFFFu;

// The three paths of an install.
struct Paths {
  std::string strRoot;
  std::string strSentinel;
  std::string strLibrary;
};

// This platform's path separator, and the one it also takes.
extern const char kSeparator;
extern const char kOtherSeparator;

inline std::string Joined(const std::string& strPath, const std::string& strName) {
  return strPath + kSeparator + strName;
}

// A proper private install for the test.
class TrustCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_install.Ok()) << m_install.Error(); }
  std::string Root() const { return m_install.Folder(); }
  std::string Sentinel() const { return Joined(Root(), "sentinel"); }
  std::string Library() const { return m_install.LibraryPath(); }

  vexa_test::CPrivateInstall m_install;
};

// A path the check refuses before it looks at any file's rights.
struct PathCase {
  const char* pszName;
  std::string strPath;
  DWORD dwError;
};
// The bad paths only this platform has, for an install at p.
std::vector<PathCase> PlatformBadPaths(const Paths& p);

// One change to a fresh proper install that the check must refuse.
struct UnsafeCase {
  const char* pszName;
  bool (*pfnBreak)(const Paths& p);  // false when the change could not be made
  DWORD dwError;                     // the last error of the refusal, or kAnyRefusal
};
std::vector<UnsafeCase> UnsafeInstalls();

}  // namespace trust_check_test
