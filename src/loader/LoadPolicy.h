// How the product's libraries are loaded (the CLoadFun policy of
// TGenDllWrapper), and the loader capabilities of the system it depends on.
//
// The capabilities are resolved once, by a start-up initializer of the module
// that runs before any other module code, and never change afterwards
// (GetLoaderCaps). On POSIX the system offers restricted search (our
// LoadLibraryExW accepts LOAD_LIBRARY_SEARCH_SYSTEM32) and the native ntdll
// entry points are absent; on Windows they are looked up in kernel32 and ntdll.
//
// LoadLibraryByPolicy(caps, path): loads with restricted search when the
// system offers it; else a missing or empty path fails with
// ERROR_INVALID_PARAMETER; else, without LdrLoadDll, a plain LoadLibraryExW
// with no flags; else LdrLoadDll with the system directory as the search
// path of dependencies (ERROR_FUNCTION_FAILED when that folder cannot be
// read into 512 characters). Returns the module handle, or null with the
// thread's last error set. Safe from any thread. Tests hand in their own
// capabilities to run every branch.
#pragma once

#include "compat/win32.h"

namespace GenLib {

// A counted wide string as the native loader takes it: lengths in bytes,
// Length without the terminator.
struct CVexaUnicodeString {
  WORD wLength;
  WORD wMaximumLength;
  WCHAR* pwszBuffer;
};

typedef LONG(WINAPI* PFN_LDRLOADDLL)(WCHAR* pwszSearchPath, ULONG* pdwFlags,
                                     CVexaUnicodeString* pName, HANDLE* phModule);
typedef LONG(WINAPI* PFN_RTLWOW64ENABLEFSREDIRECTIONEX)(void* pvDisable, void** ppvOldValue);
typedef ULONG(WINAPI* PFN_RTLNTSTATUSTODOSERROR)(LONG lStatus);
typedef LONG(WINAPI* PFN_LDRLOCKLOADERLOCK)(ULONG dwFlags, ULONG* pdwDisposition, void** ppvCookie);
typedef LONG(WINAPI* PFN_LDRUNLOCKLOADERLOCK)(ULONG dwFlags, void* pvCookie);
typedef BYTE(WINAPI* PFN_RTLDLLSHUTDOWNINPROGRESS)(void);
// The two system calls the policy makes, held here so a test can watch them.
typedef HMODULE (*PFN_LOADLIBRARYEXW)(LPCWSTR pwszPath, HANDLE hFile, DWORD dwFlags);
typedef UINT (*PFN_GETSYSTEMDIRECTORYW)(LPWSTR pwszBuffer, UINT uSize);

struct CLoaderCaps {
  // kernel32 exports AddDllDirectory: LOAD_LIBRARY_SEARCH_SYSTEM32 works.
  bool bRestrictedSearch;
  // Native entry points of ntdll, each possibly null.
  PFN_LDRLOADDLL pfnLdrLoadDll;
  PFN_RTLWOW64ENABLEFSREDIRECTIONEX pfnRtlWow64EnableFsRedirectionEx;
  PFN_RTLNTSTATUSTODOSERROR pfnRtlNtStatusToDosError;
  // Used only by the trust check's machinery; the lock pair is kept only
  // when both exist.
  PFN_LDRLOCKLOADERLOCK pfnLdrLockLoaderLock;
  PFN_LDRUNLOCKLOADERLOCK pfnLdrUnlockLoaderLock;
  PFN_RTLDLLSHUTDOWNINPROGRESS pfnRtlDllShutdownInProgress;
  // The two system calls; null (as the resolvers leave them) means the
  // system's own LoadLibraryExW and GetSystemDirectoryW.
  PFN_LOADLIBRARYEXW pfnLoadLibraryExW;
  PFN_GETSYSTEMDIRECTORYW pfnGetSystemDirectoryW;
};

// What this system offers; implemented once per platform.
CLoaderCaps ResolveLoaderCaps();

// The capabilities resolved at module load.
const CLoaderCaps& GetLoaderCaps();

HMODULE LoadLibraryByPolicy(const CLoaderCaps& caps, LPCWSTR pwszPath);

// The policy object for TGenDllWrapper.
struct CSafeLoad {
  HMODULE operator()(LPCWSTR pwszPath) const {
    return LoadLibraryByPolicy(GetLoaderCaps(), pwszPath);
  }
};

}  // namespace GenLib
