// The loading policy on Windows: the capabilities are what kernel32 and
// ntdll export, and the native loader branch, reached by handing the policy
// the system's capabilities without restricted search, loads a real library
// through LdrLoadDll.
#include <gtest/gtest.h>

#include <string>

#include "PrivateInstall.h"
#include "loader/LoadPolicy.h"

namespace {

using GenLib::CLoaderCaps;
using GenLib::LoadLibraryByPolicy;

void* Export(const wchar_t* pwszModule, const char* pszName) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(pwszModule), pszName));
}

TEST(LoadPolicyWindows, CapabilitiesAreWhatKernel32AndNtdllExport) {
  const CLoaderCaps& caps = GenLib::GetLoaderCaps();
  EXPECT_EQ(Export(L"kernel32.dll", "AddDllDirectory") != nullptr, caps.bRestrictedSearch);
  EXPECT_EQ(Export(L"ntdll.dll", "LdrLoadDll"), reinterpret_cast<void*>(caps.pfnLdrLoadDll));
  EXPECT_EQ(Export(L"ntdll.dll", "RtlWow64EnableFsRedirectionEx"),
            reinterpret_cast<void*>(caps.pfnRtlWow64EnableFsRedirectionEx));
  EXPECT_EQ(Export(L"ntdll.dll", "RtlNtStatusToDosError"),
            reinterpret_cast<void*>(caps.pfnRtlNtStatusToDosError));
  EXPECT_EQ(caps.pfnLdrLockLoaderLock == nullptr, caps.pfnLdrUnlockLoaderLock == nullptr);
  EXPECT_EQ(Export(L"ntdll.dll", "RtlDllShutdownInProgress"),
            reinterpret_cast<void*>(caps.pfnRtlDllShutdownInProgress));
  // The system calls are the system's own unless a test hands others in.
  EXPECT_EQ(nullptr, caps.pfnLoadLibraryExW);
  EXPECT_EQ(nullptr, caps.pfnGetSystemDirectoryW);
  EXPECT_NE(nullptr, caps.pfnLdrLoadDll) << "every Windows ntdll has LdrLoadDll";
}

// As on a system whose kernel32 lacks AddDllDirectory.
CLoaderCaps WithoutRestrictedSearch() {
  CLoaderCaps caps = GenLib::GetLoaderCaps();
  caps.bRestrictedSearch = false;
  return caps;
}

TEST(LoadPolicyWindows, NativeLoaderLoadsTheRealLibrary) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  HMODULE hModule = LoadLibraryByPolicy(WithoutRestrictedSearch(), install.LibraryPathW().c_str());
  ASSERT_NE(nullptr, hModule) << GetLastError();
  EXPECT_NE(nullptr, GetProcAddress(hModule, "OpenBus"));
  // The same module the system loader would give.
  HMODULE hAgain = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, install.LibraryPathW().c_str(), &hAgain));
  EXPECT_EQ(hModule, hAgain);
  FreeLibrary(hAgain);
  EXPECT_TRUE(FreeLibrary(hModule));
}

TEST(LoadPolicyWindows, NativeLoaderFailureIsTranslatedToAWindowsError) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  std::wstring wsMissing = install.LibraryPathW() + L".missing.dll";
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryByPolicy(WithoutRestrictedSearch(), wsMissing.c_str()));
  // STATUS_DLL_NOT_FOUND through RtlNtStatusToDosError.
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST(LoadPolicyWindows, RestrictedSearchLoadsTheRealLibrary) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  CLoaderCaps caps = GenLib::GetLoaderCaps();
  // Every supported Windows (and Wine) has AddDllDirectory; the branches for
  // a system without it are tested above with capabilities handed in.
  ASSERT_TRUE(caps.bRestrictedSearch);
  HMODULE hModule = LoadLibraryByPolicy(caps, install.LibraryPathW().c_str());
  ASSERT_NE(nullptr, hModule) << GetLastError();
  EXPECT_TRUE(FreeLibrary(hModule));
}

}  // namespace
