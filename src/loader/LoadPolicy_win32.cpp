// On Windows the capabilities are what kernel32 and ntdll export.
#include "loader/LoadPolicy.h"

namespace GenLib {

namespace {

// A missing module and a missing export both come out as null, so callers need one test for either
// case.
template <class TFn>
TFn Lookup(HMODULE hModule, const char* pszName) {
  if (hModule == nullptr) return nullptr;
  return reinterpret_cast<TFn>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

}  // namespace

CLoaderCaps ResolveLoaderCaps() {
  // Zeroing also leaves pfnLoadLibraryExW and pfnGetSystemDirectoryW null, which makes
  // LoadLibraryByPolicy fall back to the system's own calls.
  CLoaderCaps caps = {};
  // GetModuleHandleW adds no reference to the module, so neither handle may be passed to
  // FreeLibrary.
  HMODULE hKernel32 = GetModuleHandleW(L"kernel32.dll");
  HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  caps.bRestrictedSearch =
      hKernel32 != nullptr && GetProcAddress(hKernel32, "AddDllDirectory") != nullptr;
  caps.pfnLdrLoadDll = Lookup<PFN_LDRLOADDLL>(hNtdll, "LdrLoadDll");
  caps.pfnRtlWow64EnableFsRedirectionEx =
      Lookup<PFN_RTLWOW64ENABLEFSREDIRECTIONEX>(hNtdll, "RtlWow64EnableFsRedirectionEx");
  caps.pfnRtlNtStatusToDosError =
      Lookup<PFN_RTLNTSTATUSTODOSERROR>(hNtdll, "RtlNtStatusToDosError");
  caps.pfnLdrLockLoaderLock = Lookup<PFN_LDRLOCKLOADERLOCK>(hNtdll, "LdrLockLoaderLock");
  caps.pfnLdrUnlockLoaderLock = Lookup<PFN_LDRUNLOCKLOADERLOCK>(hNtdll, "LdrUnlockLoaderLock");
  // A lock that could be taken but not released would be useless, so one missing export drops both
  // pointers and users can test either one.
  if (caps.pfnLdrLockLoaderLock == nullptr || caps.pfnLdrUnlockLoaderLock == nullptr) {
    caps.pfnLdrLockLoaderLock = nullptr;
    caps.pfnLdrUnlockLoaderLock = nullptr;
  }
  caps.pfnRtlDllShutdownInProgress =
      Lookup<PFN_RTLDLLSHUTDOWNINPROGRESS>(hNtdll, "RtlDllShutdownInProgress");
  return caps;
}

}  // namespace GenLib
