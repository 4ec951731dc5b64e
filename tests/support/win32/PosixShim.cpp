// The calls of PosixShim.h and dlfcn.h over the Win32 API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "PosixShim.h"

#include <fcntl.h>
#include <stdio.h>
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "dlfcn.h"

#undef chmod

namespace {

std::wstring Widen(const char* psz) {
  int cch = MultiByteToWideChar(CP_UTF8, 0, psz, -1, nullptr, 0);
  if (cch <= 0) return std::wstring();
  std::wstring ws(static_cast<size_t>(cch), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, psz, -1, &ws[0], cch);
  ws.resize(static_cast<size_t>(cch - 1));
  return ws;
}

thread_local std::string t_strError;
thread_local bool t_bError = false;

// Keeps the thread's last error as the failed call left it: the thread-local
// storage behind t_strError resets it on access.
void NoteError(const std::string& strWhat) {
  DWORD dwError = GetLastError();
  t_strError = strWhat + ": Windows error " + std::to_string(dwError);
  t_bError = true;
  SetLastError(dwError);
}

// Grants (or, when bGrant is false, leaves alone) write access for the two
// wide groups, the way a group- or world-writable file is open on POSIX.
int GrantWideWrite(const std::wstring& wsPath) {
  PACL pOld = nullptr;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  if (GetNamedSecurityInfoW(wsPath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &pOld, nullptr, &pDescriptor) != ERROR_SUCCESS)
    return -1;
  PSID pUsers = nullptr;
  PSID pEveryone = nullptr;
  ConvertStringSidToSidW(L"S-1-5-32-545", &pUsers);
  ConvertStringSidToSidW(L"S-1-1-0", &pEveryone);
  EXPLICIT_ACCESSW access[2] = {};
  PSID sids[2] = {pUsers, pEveryone};
  for (int i = 0; i < 2; ++i) {
    access[i].grfAccessPermissions = FILE_GENERIC_WRITE | FILE_GENERIC_READ | DELETE;
    access[i].grfAccessMode = GRANT_ACCESS;
    access[i].grfInheritance = NO_INHERITANCE;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL pNew = nullptr;
  DWORD dwError = SetEntriesInAclW(2, access, pOld, &pNew);
  if (dwError == ERROR_SUCCESS)
    dwError = SetNamedSecurityInfoW(const_cast<LPWSTR>(wsPath.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, pNew, nullptr);
  if (pNew != nullptr) LocalFree(pNew);
  LocalFree(pUsers);
  LocalFree(pEveryone);
  LocalFree(pDescriptor);
  return dwError == ERROR_SUCCESS ? 0 : -1;
}

// The turn at the registry that VEXAEP_REGISTRY naming no file holds (see
// PosixShim.h); taken and given back on the thread that sets the variable.
HANDLE g_hRegistryTurn = nullptr;

void FollowRegistryVariable(const char* pszValue) {
  bool bNoFile = pszValue != nullptr && GetFileAttributesA(pszValue) == INVALID_FILE_ATTRIBUTES;
  if (bNoFile) {
    if (g_hRegistryTurn == nullptr) {
      g_hRegistryTurn = CreateMutexExW(nullptr, L"Local\\VexaTestRegistryTurn", 0, SYNCHRONIZE);
      if (g_hRegistryTurn != nullptr) WaitForSingleObject(g_hRegistryTurn, INFINITE);
    }
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, vexa_test::kInstallKey);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, vexa_test::kInstallKey);
  } else if (g_hRegistryTurn != nullptr) {
    ReleaseMutex(g_hRegistryTurn);
    CloseHandle(g_hRegistryTurn);
    g_hRegistryTurn = nullptr;
  }
}

}  // namespace

int setenv(const char* pszName, const char* pszValue, int nOverwrite) {
  if (!nOverwrite && getenv(pszName) != nullptr) return 0;
  if (_putenv_s(pszName, pszValue) != 0) return -1;
  if (strcmp(pszName, "VEXAEP_REGISTRY") == 0) FollowRegistryVariable(pszValue);
  return 0;
}

int unsetenv(const char* pszName) {
  if (_putenv_s(pszName, "") != 0) return -1;
  if (strcmp(pszName, "VEXAEP_REGISTRY") == 0) FollowRegistryVariable(nullptr);
  return 0;
}

char* mkdtemp(char* pszTemplate) {
  size_t n = strlen(pszTemplate);
  if (n < 6 || strcmp(pszTemplate + n - 6, "XXXXXX") != 0) return nullptr;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned long long seed =
      GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20);
  for (int nTry = 0; nTry < 100; ++nTry) {
    unsigned long long v = seed + static_cast<unsigned long long>(nTry) * 7919u;
    for (size_t i = n - 6; i < n; ++i) {
      pszTemplate[i] = kDigits[v % 36];
      v /= 36;
    }
    if (CreateDirectoryW(Widen(pszTemplate).c_str(), nullptr)) return pszTemplate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

int vexa_test_chmod(const char* pszPath, int nMode) {
  std::wstring wsPath = Widen(pszPath);
  DWORD dwAttributes = GetFileAttributesW(wsPath.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return -1;
  if (!(dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DWORD dwNew = (nMode & 0200) ? (dwAttributes & ~FILE_ATTRIBUTE_READONLY)
                                 : (dwAttributes | FILE_ATTRIBUTE_READONLY);
    if (dwNew != dwAttributes && !SetFileAttributesW(wsPath.c_str(), dwNew)) return -1;
  }
  if (nMode & 0022) return GrantWideWrite(wsPath);
  return 0;
}

ssize_t readlink(const char* pszPath, char* pszBuffer, size_t cbBuffer) {
  if (strcmp(pszPath, "/proc/self/exe") != 0) {
    errno = EINVAL;
    return -1;
  }
  DWORD n = GetModuleFileNameA(nullptr, pszBuffer, static_cast<DWORD>(cbBuffer));
  if (n == 0 || n >= cbBuffer) return -1;
  return static_cast<ssize_t>(n);  // readlink does not terminate
}

int symlink(const char* pszTarget, const char* pszLink) {
  return CreateSymbolicLinkW(Widen(pszLink).c_str(), Widen(pszTarget).c_str(), 0) ? 0 : -1;
}

ssize_t pread(int fd, void* pvBuffer, size_t cbBuffer, off_t off) {
  HANDLE hFile = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (hFile == INVALID_HANDLE_VALUE) return -1;
  // The read moves the file position that a descriptor dup'ed onto standard
  // output shares (the capture of the module's lines reads that way); a line
  // written out by another thread between the read and the restore would be
  // overwritten by the next. Standard output writes only under its stream
  // lock, so holding it here keeps them apart.
  _lock_file(stdout);
  struct CUnlock {
    ~CUnlock() { _unlock_file(stdout); }
  } unlock;
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position = {};
  if (!SetFilePointerEx(hFile, zero, &position, FILE_CURRENT)) return -1;
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(off);
  DWORD cbRead = 0;
  BOOL bRead = ReadFile(hFile, pvBuffer, static_cast<DWORD>(cbBuffer), &cbRead, &ov);
  SetFilePointerEx(hFile, position, nullptr, FILE_BEGIN);
  if (!bRead) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<ssize_t>(cbRead);
}

namespace vexa_test {

const char kInstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe";

std::string WindowsLibraryName(const std::string& strPath) {
  size_t nName = strPath.find_last_of("\\/");
  nName = nName == std::string::npos ? 0 : nName + 1;
  std::string strName = strPath.substr(nName);
  if (strName.size() > 6 && strName.compare(0, 3, "lib") == 0 &&
      strName.compare(strName.size() - 3, 3, ".so") == 0)
    return strPath.substr(0, nName) + strName.substr(3, strName.size() - 6) + ".dll";
  return strPath;
}

}  // namespace vexa_test

// As on POSIX, the dl calls leave the thread's last error alone; a failure
// is told by dlerror().
void* dlopen(const char* pszPath, int nFlags) {
  DWORD dwSaved = GetLastError();
  HMODULE hModule = nullptr;
  if (pszPath == nullptr) {
    hModule = GetModuleHandleW(nullptr);
  } else {
    std::wstring wsPath = Widen(vexa_test::WindowsLibraryName(pszPath).c_str());
    if (nFlags & RTLD_NOLOAD) {
      if (!GetModuleHandleExW(0, wsPath.c_str(), &hModule)) hModule = nullptr;
    } else {
      hModule = LoadLibraryW(wsPath.c_str());
    }
    if (hModule == nullptr) NoteError(std::string("dlopen ") + pszPath);
  }
  SetLastError(dwSaved);
  return hModule;
}

void* dlsym(void* hLibrary, const char* pszName) {
  DWORD dwSaved = GetLastError();
  FARPROC pfn = GetProcAddress(static_cast<HMODULE>(hLibrary), pszName);
  if (pfn == nullptr) NoteError(std::string("dlsym ") + pszName);
  SetLastError(dwSaved);
  return reinterpret_cast<void*>(pfn);
}

int dlclose(void* hLibrary) {
  DWORD dwSaved = GetLastError();
  BOOL bFreed = FreeLibrary(static_cast<HMODULE>(hLibrary));
  SetLastError(dwSaved);
  return bFreed ? 0 : -1;
}

char* dlerror(void) {
  DWORD dwError = GetLastError();
  char* psz = t_bError ? &t_strError[0] : nullptr;
  t_bError = false;
  SetLastError(dwError);
  return psz;
}
