// The loading policy with capabilities handed in, so that every branch runs
// on any system: restricted search, plain load, and the native loader with
// and without its optional helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrivateInstall.h"
#include "loader/LoadPolicy.h"

namespace {

using GenLib::CLoaderCaps;
using GenLib::CVexaUnicodeString;
using GenLib::LoadLibraryByPolicy;

// Drives LoadLibraryByPolicy through its branches by filling a capabilities structure with fakes.
// The fakes write their arguments into one global record and take their results from it, so a test
// sets the capabilities and wanted results, calls the policy, then reads the record. The fixture
// renews both before each test, with the two system calls faked and the optional native functions
// left null. One test loads a real library instead, and the last one reads the capabilities found
// on a POSIX system.
HMODULE const kFakeModule = reinterpret_cast<HMODULE>(0x1234);
// The cast makes the value negative as a LONG, which is how a failing status is told from a
// successful one (zero or above).
const LONG kStatusDllNotFound = static_cast<LONG>(0xC0000135);

// What the fake system calls saw.
struct Calls {
  int nLoads = 0;
  std::wstring wsLoadPath;
  // The flags and the file handle start at values no test expects, so a later 0 or null proves
  // that the fake was really handed it.
  DWORD dwLoadFlags = 0xFFFFFFFF;
  HANDLE hLoadFile = reinterpret_cast<HANDLE>(1);

  int nLdrLoads = 0;
  std::wstring wsSearchPath;
  bool bFlagsNull = false;
  WORD wLength = 0;
  WORD wMaximumLength = 0;
  const WCHAR* pwszName = nullptr;
  LONG lLdrStatus = 0;

  std::vector<void*> vecRedirectArgs;
  // The length of "/sys32" without its terminator, which is what the real function returns on
  // success.
  UINT uSystemDirResult = 6;
};
Calls g_calls;

HMODULE FakeLoadLibraryExW(LPCWSTR pwszPath, HANDLE hFile, DWORD dwFlags) {
  ++g_calls.nLoads;
  g_calls.wsLoadPath = pwszPath != nullptr ? pwszPath : L"<null>";
  g_calls.dwLoadFlags = dwFlags;
  g_calls.hLoadFile = hFile;
  return kFakeModule;
}

// The text is written whatever the result is, so a test can claim failure or a too small buffer
// through uSystemDirResult alone. The expected size, 512, counts characters and not bytes.
UINT FakeGetSystemDirectoryW(LPWSTR pwszBuffer, UINT uSize) {
  EXPECT_EQ(512u, uSize);
  wcscpy(pwszBuffer, L"/sys32");
  return g_calls.uSystemDirResult;
}

// Keeps the name's buffer as a pointer, not a copy, so that a test can compare addresses. The
// pointer is only good as long as the caller's path. The module handle must arrive as null and is
// filled in only for a status of zero or above.
LONG WINAPI FakeLdrLoadDll(WCHAR* pwszSearchPath, ULONG* pdwFlags, CVexaUnicodeString* pName,
                           HANDLE* phModule) {
  ++g_calls.nLdrLoads;
  g_calls.wsSearchPath = pwszSearchPath;
  g_calls.bFlagsNull = pdwFlags == nullptr;
  g_calls.wLength = pName->wLength;
  g_calls.wMaximumLength = pName->wMaximumLength;
  g_calls.pwszName = pName->pwszBuffer;
  EXPECT_EQ(nullptr, *phModule);
  if (g_calls.lLdrStatus >= 0) *phModule = kFakeModule;
  return g_calls.lLdrStatus;
}

// Hands back 0x77 as the old state, a value that can turn up in a later call only if the policy
// kept it and passed it on.
LONG WINAPI FakeRtlWow64EnableFsRedirectionEx(void* pvDisable, void** ppvOld) {
  g_calls.vecRedirectArgs.push_back(pvDisable);
  *ppvOld = reinterpret_cast<void*>(0x77);
  return 0;
}

// Gives 126 for the one status the tests use and 317 for others, so a wrongly passed status shows
// up as a different error.
ULONG WINAPI FakeRtlNtStatusToDosError(LONG lStatus) {
  return lStatus == kStatusDllNotFound ? 126u : 317u;
}

class LoadPolicy : public ::testing::Test {
 protected:
  // Fresh capabilities offer neither restricted search nor the native loader; each test switches
  // on just what its branch needs.
  void SetUp() override {
    g_calls = Calls();
    m_caps = CLoaderCaps();
    m_caps.pfnLoadLibraryExW = &FakeLoadLibraryExW;
    m_caps.pfnGetSystemDirectoryW = &FakeGetSystemDirectoryW;
  }
  CLoaderCaps m_caps;
  const wchar_t* m_pwszPath = L"/opt/tavro/sentinel/tavrovexac.dll";
};

TEST_F(LoadPolicy, RestrictedSearchLoadsWithSystem32Flag) {
  m_caps.bRestrictedSearch = true;
  m_caps.pfnLdrLoadDll = &FakeLdrLoadDll;  // not used while restricted search exists
  EXPECT_EQ(kFakeModule, LoadLibraryByPolicy(m_caps, m_pwszPath));
  EXPECT_EQ(1, g_calls.nLoads);
  EXPECT_EQ(0x800u, g_calls.dwLoadFlags);
  EXPECT_EQ(nullptr, g_calls.hLoadFile);
  EXPECT_EQ(m_pwszPath, g_calls.wsLoadPath);
  EXPECT_EQ(0, g_calls.nLdrLoads);
}

TEST_F(LoadPolicy, WithoutRestrictedSearchEmptyPathIsInvalid) {
  m_caps.pfnLdrLoadDll = &FakeLdrLoadDll;
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced from nullptr and a literal.
  for (const wchar_t* pwszPath : {static_cast<const wchar_t*>(nullptr), L""}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryByPolicy(m_caps, pwszPath));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  EXPECT_EQ(0, g_calls.nLoads);
  EXPECT_EQ(0, g_calls.nLdrLoads);
}

TEST_F(LoadPolicy, NeitherCapabilityFallsBackToPlainLoad) {
  EXPECT_EQ(kFakeModule, LoadLibraryByPolicy(m_caps, m_pwszPath));
  EXPECT_EQ(1, g_calls.nLoads);
  EXPECT_EQ(0u, g_calls.dwLoadFlags);
  EXPECT_EQ(nullptr, g_calls.hLoadFile);
}

TEST_F(LoadPolicy, PlainFallbackLoadsTheRealLibrary) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  CLoaderCaps caps = {};  // the system's own LoadLibraryExW, no flags
  HMODULE hModule = LoadLibraryByPolicy(caps, install.LibraryPathW().c_str());
  ASSERT_NE(nullptr, hModule);
  EXPECT_NE(nullptr, GetProcAddress(hModule, "OpenBus"));
  EXPECT_TRUE(FreeLibrary(hModule));
}

// The name is passed as a counted string whose lengths are in bytes. The path has 34 characters,
// so with a two-byte WCHAR the length is 68 and the maximum length 70, the terminator counted only
// in the second.
TEST_F(LoadPolicy, NativeLoaderGetsSystemFolderAndCountedName) {
  m_caps.pfnLdrLoadDll = &FakeLdrLoadDll;
  EXPECT_EQ(kFakeModule, LoadLibraryByPolicy(m_caps, m_pwszPath));
  EXPECT_EQ(0, g_calls.nLoads);
  ASSERT_EQ(1, g_calls.nLdrLoads);
  EXPECT_EQ(L"/sys32", g_calls.wsSearchPath);
  EXPECT_TRUE(g_calls.bFlagsNull);
  size_t cbPath = wcslen(m_pwszPath) * sizeof(WCHAR);
  EXPECT_EQ(cbPath, g_calls.wLength);
  EXPECT_EQ(cbPath + sizeof(WCHAR), g_calls.wMaximumLength);
  // Compares addresses: the policy must hand over the caller's own buffer, not a copy of the path.
  EXPECT_EQ(m_pwszPath, g_calls.pwszName);
  EXPECT_TRUE(g_calls.vecRedirectArgs.empty());
}

TEST_F(LoadPolicy, NativeLoaderSwitchesRedirectionOnAndBack) {
  m_caps.pfnLdrLoadDll = &FakeLdrLoadDll;
  m_caps.pfnRtlWow64EnableFsRedirectionEx = &FakeRtlWow64EnableFsRedirectionEx;
  EXPECT_EQ(kFakeModule, LoadLibraryByPolicy(m_caps, m_pwszPath));
  // The first call passes null, which turns redirection on; the second must pass the old state
  // from the first, 0x77, to restore what was there before.
  EXPECT_EQ((std::vector<void*>{nullptr, reinterpret_cast<void*>(0x77)}), g_calls.vecRedirectArgs);
}

TEST_F(LoadPolicy, NativeLoaderFailureSetsTheLastError) {
  m_caps.pfnLdrLoadDll = &FakeLdrLoadDll;
  g_calls.lLdrStatus = kStatusDllNotFound;
  EXPECT_EQ(nullptr, LoadLibraryByPolicy(m_caps, m_pwszPath));
  // With no converter the raw status itself becomes the last error; once the converter is set, the
  // same failure gives 126.
  EXPECT_EQ(static_cast<DWORD>(kStatusDllNotFound), GetLastError());  // no converter

  m_caps.pfnRtlNtStatusToDosError = &FakeRtlNtStatusToDosError;
  EXPECT_EQ(nullptr, LoadLibraryByPolicy(m_caps, m_pwszPath));
  EXPECT_EQ(126u, GetLastError());
}

// A result of 0 means the call failed, and one of 512 or more that the folder did not fit in the
// 512-character buffer. 511 is the largest length that leaves room for the terminator, so it is
// the only row that loads.
TEST_F(LoadPolicy, UnreadableSystemFolderFails) {
  m_caps.pfnLdrLoadDll = &FakeLdrLoadDll;
  struct Case {
    UINT uResult;
    bool bLoads;
  } cases[] = {{0, false}, {512, false}, {600, false}, {511, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uResult);
    // The record is renewed per test and not per row, so the count has to go back to zero here for
    // the 0 or 1 expected below.
    g_calls.nLdrLoads = 0;
    g_calls.uSystemDirResult = c.uResult;
    SetLastError(0);
    HMODULE hModule = LoadLibraryByPolicy(m_caps, m_pwszPath);
    EXPECT_EQ(c.bLoads, hModule != nullptr);
    EXPECT_EQ(c.bLoads ? 1 : 0, g_calls.nLdrLoads);
    if (!c.bLoads) {
      EXPECT_EQ(1627u, GetLastError());
    }
  }
}

#ifndef _WIN32  // Windows: LoadPolicyTest_win32.cpp checks what kernel32 and ntdll offer
// What this system offers, as the start-up initializer found it.
TEST_F(LoadPolicy, PosixCapabilitiesAreRestrictedSearchWithoutNativeLoader) {
  const CLoaderCaps& caps = GenLib::GetLoaderCaps();
  EXPECT_TRUE(caps.bRestrictedSearch);
  EXPECT_EQ(nullptr, caps.pfnLdrLoadDll);
  EXPECT_EQ(nullptr, caps.pfnRtlWow64EnableFsRedirectionEx);
  EXPECT_EQ(nullptr, caps.pfnRtlNtStatusToDosError);
  EXPECT_EQ(nullptr, caps.pfnLdrLockLoaderLock);
  EXPECT_EQ(nullptr, caps.pfnLdrUnlockLoaderLock);
  EXPECT_EQ(nullptr, caps.pfnRtlDllShutdownInProgress);
}
#endif

}  // namespace
