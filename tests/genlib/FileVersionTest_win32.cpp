// File versions on Windows: the VERSIONINFO resource that vexa_file_version()
// compiles in, read back through the system's version API and
// GenLib::GetFileVersion; files without one fail and leave the outputs alone.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compat/win32.h"
#include "genlib/FileVersion.h"

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct VersionCase {
  const char* pszName;
  const char* pszPath;
  DWORD dwMS;
  DWORD dwLS;
};

class BuiltLibraryVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(BuiltLibraryVersion, ReadsTheResourceBack) {
  const VersionCase& c = GetParam();
  DWORD dwMS = 0, dwLS = 0;
  ASSERT_TRUE(GenLib::GetFileVersion(Wide(c.pszPath), dwMS, dwLS));
  EXPECT_EQ(dwMS, c.dwMS);
  EXPECT_EQ(dwLS, c.dwLS);

  DWORD dwHandle = 7;
  const DWORD cbInfo = GetFileVersionInfoSizeW(Wide(c.pszPath).c_str(), &dwHandle);
  ASSERT_GT(cbInfo, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(dwHandle, 0u);
  std::vector<BYTE> vecInfo(cbInfo);
  ASSERT_TRUE(GetFileVersionInfoW(Wide(c.pszPath).c_str(), 0, cbInfo, vecInfo.data()));
  LPVOID pv = nullptr;
  UINT cb = 0;
  ASSERT_TRUE(VerQueryValueW(vecInfo.data(), L"\\", &pv, &cb));
  ASSERT_EQ(cb, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO ffi;
  std::memcpy(&ffi, pv, sizeof(ffi));
  EXPECT_EQ(ffi.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(ffi.dwFileVersionMS, c.dwMS);
  EXPECT_EQ(ffi.dwFileVersionLS, c.dwLS);
  EXPECT_EQ(ffi.dwProductVersionLS, c.dwLS);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, BuiltLibraryVersion,
    ::testing::Values(VersionCase{"Build1002", VEXA_VERSIONED_1002, 0x00010000u, 1002},
                      VersionCase{"Build1003", VEXA_VERSIONED_1003, 0x00010000u, 1003},
                      VersionCase{"FourParts", VEXA_VERSIONED_FOURPARTS, 0x00020003u, 0x00040005u}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.pszName; });

// A file without version information: every call fails, outputs untouched.
void ExpectFailure(const std::string& strPath) {
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(Wide(strPath).c_str(), nullptr), 0u) << strPath;
  EXPECT_NE(GetLastError(), 0u) << strPath;
  DWORD dwMS = 1, dwLS = 2;
  EXPECT_FALSE(GenLib::GetFileVersion(Wide(strPath), dwMS, dwLS)) << strPath;
  EXPECT_EQ(dwMS, 1u);
  EXPECT_EQ(dwLS, 2u);
}

TEST(VersionFiles, FilesWithoutVersionInformationFail) {
  ExpectFailure(VEXA_UNVERSIONED);
  ExpectFailure(std::string(VEXA_UNVERSIONED) + ".missing");
  char szTemp[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(MAX_PATH, szTemp), 0u);
  std::string strText =
      std::string(szTemp) + "vexa-version-text-" + std::to_string(GetCurrentProcessId()) + ".dll";
  std::ofstream(strText, std::ios::binary) << "hello\n";
  ExpectFailure(strText);
  DeleteFileA(strText.c_str());
  DWORD dwMS = 1, dwLS = 2;
  EXPECT_FALSE(GenLib::GetFileVersion(L"", dwMS, dwLS));
}

}  // namespace
