/*
 * Loads a library along one of three routes, chosen from the capabilities it is handed: a load
 * confined to the system directory, a plain load, or the native loader. The process-wide
 * capabilities are filled in at start-up and read through GetLoaderCaps without a lock. The load
 * itself takes them as an argument and touches no global state except the thread's last error.
 */
#include "loader/LoadPolicy.h"

namespace GenLib {

namespace {

// Filled by the start-up initializer below, before any other code of the
// module runs, and only read afterwards.
CLoaderCaps g_loaderCaps = {};

// Lower priorities run earlier, and 101 is the first that GCC does not reserve, so this precedes
// ordinary static constructors. g_loaderCaps has a constant initializer, so no later start-up step
// resets what is stored here.
__attribute__((constructor(101))) void ResolveLoaderCapsAtLoad() {
  g_loaderCaps = ResolveLoaderCaps();
}

const DWORD kSearchSystem32 = 0x00000800u;  // LOAD_LIBRARY_SEARCH_SYSTEM32
const UINT kSystemDirChars = 512;

// The system's own calls, used when the capabilities name none.
HMODULE SystemLoadLibraryExW(LPCWSTR pwszPath, HANDLE hFile, DWORD dwFlags) {
  return LoadLibraryExW(pwszPath, hFile, dwFlags);
}
UINT SystemGetSystemDirectoryW(LPWSTR pwszBuffer, UINT uSize) {
  return GetSystemDirectoryW(pwszBuffer, uSize);
}

size_t WideLength(LPCWSTR pwsz) {
  size_t n = 0;
  while (pwsz[n] != L'\0') ++n;
  return n;
}

}  // namespace

const CLoaderCaps& GetLoaderCaps() { return g_loaderCaps; }

HMODULE LoadLibraryByPolicy(const CLoaderCaps& caps, LPCWSTR pwszPath) {
  PFN_LOADLIBRARYEXW pfnLoad =
      caps.pfnLoadLibraryExW != nullptr ? caps.pfnLoadLibraryExW : &SystemLoadLibraryExW;
  // This route comes before the path check, so a null or empty path goes to the load call as it is
  // and that call sets the error.
  if (caps.bRestrictedSearch) return pfnLoad(pwszPath, nullptr, kSearchSystem32);

  if (pwszPath == nullptr || pwszPath[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (caps.pfnLdrLoadDll == nullptr) return pfnLoad(pwszPath, nullptr, 0);

  PFN_GETSYSTEMDIRECTORYW pfnSysDir = caps.pfnGetSystemDirectoryW != nullptr
                                          ? caps.pfnGetSystemDirectoryW
                                          : &SystemGetSystemDirectoryW;
  WCHAR wszSystemDir[kSystemDirChars] = {};
  UINT uChars = pfnSysDir(wszSystemDir, kSystemDirChars);
  // The call returns the length without the terminator on success, but the size needed when the
  // buffer is too small. A result of 19 is usable, while 512 or more means nothing usable was
  // written.
  if (uChars == 0 || uChars >= kSystemDirChars) {
    SetLastError(ERROR_FUNCTION_FAILED);
    return nullptr;
  }

  // The counted string holds byte lengths in 16 bits; a longer path cannot
  // be named to the native loader at all.
  size_t cbPath = WideLength(pwszPath) * sizeof(WCHAR);
  // The terminator must fit too, since wMaximumLength counts it. With two-byte characters, 32766
  // of them give 65532 + 2 = 65534 and pass; 32767 give 65536, which would wrap to 0 in a WORD.
  if (cbPath + sizeof(WCHAR) > 0xFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }

  void* pvOldRedirection = nullptr;
  bool bRedirected = caps.pfnRtlWow64EnableFsRedirectionEx != nullptr &&
                     caps.pfnRtlWow64EnableFsRedirectionEx(nullptr, &pvOldRedirection) >= 0;

  CVexaUnicodeString name;
  name.wLength = static_cast<WORD>(cbPath);
  name.wMaximumLength = static_cast<WORD>(cbPath + sizeof(WCHAR));
  // The structure borrows the caller's characters, so pwszPath must stay alive until the native
  // call returns.
  name.pwszBuffer = const_cast<WCHAR*>(pwszPath);
  HANDLE hModule = nullptr;
  LONG lStatus = caps.pfnLdrLoadDll(wszSystemDir, nullptr, &name, &hModule);

  // Restored before the status is examined, so a failed load also leaves the thread's redirection
  // as it was found. If the first call failed, there is no old value to put back.
  if (bRedirected) {
    void* pvIgnored = nullptr;
    caps.pfnRtlWow64EnableFsRedirectionEx(pvOldRedirection, &pvIgnored);
  }
  if (lStatus < 0) {
    SetLastError(caps.pfnRtlNtStatusToDosError != nullptr ? caps.pfnRtlNtStatusToDosError(lStatus)
                                                          : static_cast<DWORD>(lStatus));
    return nullptr;
  }
  return static_cast<HMODULE>(hModule);
}

}  // namespace GenLib
