// File versions on both platforms: the libraries that vexa_file_version()
// stamps, read back through the version API and GenLib::GetFileVersion, and
// files without a version, which fail and leave the outputs alone. The file
// formats themselves (ELF note, VERSIONINFO resource) are each platform's
// file's.
#include "FileVersionTest.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "genlib/FileVersion.h"

namespace file_version_test {

// Gives each test that needs files its own folder, reads versions from built libraries and from
// files that hold none, and compares numbers, error codes and outputs. SetUp must succeed before
// Make is used, because Make and the folder case build their paths from m_strDir. ExpectFailure
// runs the three reading calls on one path; the platform's table and flags decide which error it
// demands and whether it checks the buffer. The built-library tests need no folder, as their paths
// are fixed at build time.
void VersionFiles::SetUp() {
  std::string strTemplate = std::filesystem::temp_directory_path().string() + "/vexa_ver_XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the writable string. On failure the ASSERT
  // returns before m_strDir is set.
  ASSERT_NE(mkdtemp(&strTemplate[0]), nullptr);
  m_strDir = strTemplate;
}

void VersionFiles::TearDown() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, and ec is not checked, so a
  // leftover folder fails no test.
  std::filesystem::remove_all(m_strDir, ec);
}

// Replaces an existing file of that name. The stream closes on return, so the caller can read the
// file at once.
std::string VersionFiles::Make(const std::string& strName, const std::vector<BYTE>& vecBytes) {
  const std::string strPath = m_strDir + "/" + strName;
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(vecBytes.data()),
            static_cast<std::streamsize>(vecBytes.size()));
  return strPath;
}

void VersionFiles::ExpectFailure(const std::string& strPath, DWORD dwError) {
  // Clears any earlier error, so that a nonzero code afterwards comes from the size call.
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(Wide(strPath).c_str(), nullptr), 0u) << strPath;
  if (dwError == kAnyError) {
    EXPECT_NE(GetLastError(), 0u) << strPath;
  } else {
    EXPECT_EQ(GetLastError(), dwError) << strPath;
  }
  std::vector<BYTE> vecInfo(256, 0xEE);
  EXPECT_FALSE(GetFileVersionInfoW(Wide(strPath).c_str(), 0, 256, vecInfo.data()));
  if (kFailureLeavesBuffer) {
    EXPECT_EQ(vecInfo, std::vector<BYTE>(256, 0xEE));
  }
  DWORD dwMS = 1, dwLS = 2;
  EXPECT_FALSE(GenLib::GetFileVersion(Wide(strPath), dwMS, dwLS));
  EXPECT_EQ(dwMS, 1u);
  EXPECT_EQ(dwLS, 2u);
}

namespace {

struct VersionCase {
  const char* pszName;
  const char* pszPath;
  DWORD dwMS;
  DWORD dwLS;
};

class BuiltLibraryVersion : public ::testing::TestWithParam<VersionCase> {};

// Builds of one test library: 1.0.0.1002 and 1.0.0.1003 under one file
// name, and 2.3.4.5.
TEST_P(BuiltLibraryVersion, ReadsTheVersionBack) {
  const VersionCase& c = GetParam();
  DWORD dwMS = 0, dwLS = 0;
  ASSERT_TRUE(GenLib::GetFileVersion(Wide(c.pszPath), dwMS, dwLS));
  EXPECT_EQ(dwMS, c.dwMS);
  EXPECT_EQ(dwLS, c.dwLS);

  // Starts nonzero, so the check for 0 below proves that the call wrote it.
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
  if (!kHasStringFileInfo) {
    EXPECT_FALSE(VerQueryValueW(vecInfo.data(), L"\\StringFileInfo", &pv, &cb));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, BuiltLibraryVersion,
    ::testing::Values(VersionCase{"Build1002", VEXA_VERSIONED_1002, 0x00010000u, 1002},
                      VersionCase{"Build1003", VEXA_VERSIONED_1003, 0x00010000u, 1003},
                      VersionCase{"FourParts", VEXA_VERSIONED_FOURPARTS, 0x00020003u, 0x00040005u}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.pszName; });

class FileWithoutVersion : public VersionFiles,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FileWithoutVersion, FailsAndLeavesTheOutputs) {
  const FailureCase& c = GetParam();
  if (c.pszMake != nullptr)
    Make(c.pszMake, std::vector<BYTE>(c.pszContent, c.pszContent + std::strlen(c.pszContent)));
  // The null test must come first, since the next one dereferences pszPath to recognise the empty
  // string.
  ExpectFailure(c.pszPath == nullptr ? std::string(VEXA_UNVERSIONED)
                : *c.pszPath == '\0' ? m_strDir
                                     : m_strDir + "/" + c.pszPath,
                c.dwError);
}

INSTANTIATE_TEST_SUITE_P(Files, FileWithoutVersion, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return info.param.pszName;
                         });

TEST_F(VersionFiles, EmptyPathFailsAndLeavesTheOutputs) {
  DWORD dwMS = 1, dwLS = 2;
  EXPECT_FALSE(GenLib::GetFileVersion(L"", dwMS, dwLS));
  EXPECT_EQ(dwMS, 1u);
  EXPECT_EQ(dwLS, 2u);
}

}  // namespace
}  // namespace file_version_test
