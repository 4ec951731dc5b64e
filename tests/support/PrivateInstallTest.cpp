// The private-install fixture that later suites build on: the folder, the
// library in it, the registry value naming it, and the clean-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "PrivateInstall.h"
#include "compat/win32.h"

namespace {

using vexa_test::CPrivateInstall;
using vexa_test::EVexacBuild;

// The "Path" value of the App Paths key, as the module reads it.
std::wstring ReadInstallPath(DWORD* pdwType) {
  HKEY hKey = nullptr;
  // A missing key and a missing value give different marker texts, so a failed comparison shows
  // which of the two was absent.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe", 0,
                    KEY_READ, &hKey) != ERROR_SUCCESS)
    return L"<no key>";
  WCHAR wszValue[512] = {};
  DWORD cbValue = sizeof(wszValue);
  // The type goes to the caller through pdwType. For a value that is not a string the returned
  // text is just its raw bytes, so such callers should look at the type alone.
  LONG lResult = RegQueryValueExW(hKey, L"Path", nullptr, pdwType,
                                  reinterpret_cast<BYTE*>(wszValue), &cbValue);
  RegCloseKey(hKey);
  return lResult == ERROR_SUCCESS ? std::wstring(wszValue) : L"<no value>";
}

// Gives the permission bits without the file type, e.g. 0100755 & 07777 = 0755. A path that does
// not exist gives 0, which the clean-up check relies on; lstat judges a link itself, not its
// target.
mode_t Mode(const std::string& strPath) {
  struct stat st;
  return lstat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateInstall, MakesAPrivateInstallAndRemovesIt) {
  // A known earlier value lets the end of the test tell restoring the variable from merely
  // unsetting it.
  setenv("VEXAEP_REGISTRY", "/before/registry.reg", 1);
  std::string strFolder;
  {
    CPrivateInstall install;
    ASSERT_TRUE(install.Ok()) << install.Error();
    strFolder = install.Folder();
#ifndef _WIN32  // Windows keeps no mode bits; the trust check tests judge its rights
    EXPECT_EQ(0700u, Mode(strFolder));
    EXPECT_EQ(0755u, Mode(strFolder + "/sentinel"));
    EXPECT_EQ(0755u, Mode(install.LibraryPath()));
#endif
    EXPECT_EQ(install.RegistryFile(), getenv("VEXAEP_REGISTRY"));
    DWORD dwType = 0;
    EXPECT_EQ(std::wstring(strFolder.begin(), strFolder.end()), ReadInstallPath(&dwType));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), dwType);

    // The trailing backslash is the hard case: unescaped, it would swallow the closing quote in
    // the registry file.
    ASSERT_TRUE(install.WritePathValue("C:\\Tavro\\"));
    EXPECT_EQ(L"C:\\Tavro\\", ReadInstallPath(&dwType));
    ASSERT_TRUE(install.WriteRegistryValueLine("\"Path\"=dword:00000001"));
    // Called for the type only, since a DWORD has no text to compare.
    ReadInstallPath(&dwType);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), dwType);
  }
  EXPECT_EQ(0u, Mode(strFolder));  // gone
  EXPECT_STREQ("/before/registry.reg", getenv("VEXAEP_REGISTRY"));
  unsetenv("VEXAEP_REGISTRY");
}

TEST(PrivateInstall, InstallsTheChosenBuild) {
  // Each install is destroyed at the end of its pass, so the second starts from the restored
  // environment.
  for (EVexacBuild eBuild : {EVexacBuild::k1003, EVexacBuild::k1002}) {
    CPrivateInstall install(eBuild);
    ASSERT_TRUE(install.Ok()) << install.Error();
    DWORD dwHandle = 0;
    std::wstring wsPath = install.LibraryPathW();
    DWORD cbInfo = GetFileVersionInfoSizeW(wsPath.c_str(), &dwHandle);
    ASSERT_NE(0u, cbInfo);
    std::string strInfo(cbInfo, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(wsPath.c_str(), dwHandle, cbInfo, &strInfo[0]));
    VS_FIXEDFILEINFO* pInfo = nullptr;
    UINT cbFixed = 0;
    // pInfo points into strInfo, so the buffer has to outlive the checks below.
    ASSERT_TRUE(VerQueryValueW(&strInfo[0], L"\\", reinterpret_cast<void**>(&pInfo), &cbFixed));
    // Each half packs two 16-bit numbers: 0x00010000 is 1.0 and 1003 is 0.1003, together version
    // 1.0.0.1003.
    EXPECT_EQ(0x00010000u, pInfo->dwFileVersionMS);
    EXPECT_EQ(eBuild == EVexacBuild::k1003 ? 1003u : 1002u, pInfo->dwFileVersionLS);
  }
}

}  // namespace
