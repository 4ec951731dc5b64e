// What the file-version tests of both platforms share: the folder for the
// files a test makes, the check of a failed read, and the case tables that
// each platform's file (FileVersionTest_posix.cpp, FileVersionTest_win32.cpp)
// gives for the shared tests of FileVersionTest.cpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/win32.h"

namespace file_version_test {

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A failure whose last error the platform leaves open: any but 0.
constexpr DWORD kAnyError = 0xFFFFFFFFu;

// A file without a version to read.
struct FailureCase {
  const char* pszName;
  // In the test's folder ("" is the folder itself); nullptr: the test
  // library built without a version.
  const char* pszPath;
  const char* pszMake;     // when set, made in the test's folder first, holding pszContent
  const char* pszContent;  // text ("" makes an empty file)
  DWORD dwError;           // the last error the failure leaves, or kAnyError
};

// This platform's files without a version.
std::vector<FailureCase> FailureCases();
// Whether a failed GetFileVersionInfoW is known to leave the caller's buffer
// as it was (the POSIX layer's is; the system's promises nothing).
extern const bool kFailureLeavesBuffer;
// Whether the version block carries string information beside the fixed one.
extern const bool kHasStringFileInfo;

// A temporary folder for the files a test makes, removed with them.
class VersionFiles : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes strName in the folder and gives its path.
  std::string Make(const std::string& strName, const std::vector<BYTE>& vecBytes);
  // Expects every read of strPath to fail with dwError (or any error, for
  // kAnyError) and to leave its outputs untouched.
  static void ExpectFailure(const std::string& strPath, DWORD dwError);

  std::string m_strDir;
};

}  // namespace file_version_test
