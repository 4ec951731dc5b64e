// Library loading over dlopen, with module handles checked against the set
// of libraries this layer opened.
#include "compat/posix/library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "compat/posix/errors.h"
#include "compat/posix/never_destroyed.h"
#include "compat/posix/path.h"
#include "compat/posix/utf.h"
#include "genlib/Mutex.h"

namespace {

typedef std::unordered_map<void*, int> ModuleMap;

// dlopen hands out one handle per library however often it is opened; the
// count lets FreeLibrary refuse a handle that is not (or no longer) open.
// The lock is never destroyed; the map is made on first use and freed at
// unload or exit, after which no module is recorded any more.
struct ModuleTable {
  GenLib::CMutex mutex;
  ModuleMap* pMap GUARDED_BY(mutex) = nullptr;
  bool bReaped GUARDED_BY(mutex) = false;
};

ModuleTable& Modules() {
  static compat::TNeverDestroyed<ModuleTable> s_table;
  return s_table.Get();
}

struct ModuleTableReaper {
  ~ModuleTableReaper() {
    ModuleTable& table = Modules();
    std::unique_ptr<ModuleMap> spMap;
    GenLib::CMutexLock guard(table.mutex);
    spMap.reset(table.pMap);
    table.pMap = nullptr;
    table.bReaped = true;
  }
} g_reaper;

bool IsOpenModule(HMODULE hModule) {
  ModuleTable& table = Modules();
  GenLib::CMutexLock guard(table.mutex);
  return table.pMap && table.pMap->count(hModule) != 0;
}

// Counts one more open of pHandle; false when it cannot be recorded.
bool RecordOpen(void* pHandle) {
  ModuleTable& table = Modules();
  try {
    GenLib::CMutexLock guard(table.mutex);
    if (!table.pMap && !table.bReaped) table.pMap = new ModuleMap;
    if (!table.pMap) return false;
    ++(*table.pMap)[pHandle];
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Counts one close; false when pHandle is not open.
bool RecordClose(void* pHandle) {
  ModuleTable& table = Modules();
  GenLib::CMutexLock guard(table.mutex);
  if (!table.pMap || !pHandle) return false;
  auto it = table.pMap->find(pHandle);
  if (it == table.pMap->end()) return false;
  if (--it->second == 0) table.pMap->erase(it);
  return true;
}

// Copies wstr into a buffer of nSize units with Windows' truncation rule:
// a short buffer gets nSize - 1 units and the terminator, the call returns
// nSize and sets ERROR_INSUFFICIENT_BUFFER.
DWORD CopyTruncated(const std::wstring& wstr, LPWSTR pwszOut, DWORD nSize) {
  if (nSize == 0 || !pwszOut) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wstr.size() + 1 > nSize) {
    wmemcpy(pwszOut, wstr.data(), nSize - 1);
    pwszOut[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  wmemcpy(pwszOut, wstr.c_str(), wstr.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wstr.size());
}

constexpr wchar_t kSystemDirectory[] = L"/usr/lib";

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR pwszPath, HANDLE hFile, DWORD dwFlags) {
  if (!pwszPath || !*pwszPath || hFile ||
      (dwFlags != 0 && dwFlags != LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string strPath;
  if (!CompatNativePath(pwszPath, &strPath)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A path with a folder names one file; a bare name is searched for.
  bool bHasFolder = strPath.find('/') != std::string::npos;
  if (bHasFolder) {
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  void* pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!pHandle) {
    // The file exists but is no library we can load.
    SetLastError(bHasFolder ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!RecordOpen(pHandle)) {
    dlclose(pHandle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return pHandle;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszName) {
  if (!hModule || !IsOpenModule(hModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Look-ups by ordinal (a small integer in place of the name) are not offered.
  if (!pszName || reinterpret_cast<uintptr_t>(pszName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* pSymbol = dlsym(hModule, pszName);
  if (!pSymbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(pSymbol);
}

BOOL FreeLibrary(HMODULE hModule) {
  if (!RecordClose(hModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return dlclose(hModule) == 0 ? TRUE : FALSE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR pwszFileName, DWORD nSize) {
  std::string strPath;
  try {
    if (!hModule) {
      char szBuf[4096];
      ssize_t cb = readlink("/proc/self/exe", szBuf, sizeof(szBuf));
      if (cb <= 0 || static_cast<size_t>(cb) >= sizeof(szBuf)) {
        SetLastError(cb <= 0 ? CompatErrnoToWin32(errno) : ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      strPath.assign(szBuf, static_cast<size_t>(cb));
    } else {
      struct link_map* pMap = nullptr;
      if (!IsOpenModule(hModule) || dlinfo(hModule, RTLD_DI_LINKMAP, &pMap) != 0 || !pMap ||
          !pMap->l_name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
      strPath = pMap->l_name;
    }
    std::wstring wstrPath;
    if (!compat::Utf8ToWide(strPath.data(), strPath.size(), false, &wstrPath)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    return CopyTruncated(wstrPath, pwszFileName, nSize);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

UINT GetSystemDirectoryW(LPWSTR pwszBuffer, UINT uSize) {
  constexpr UINT cchNeeded = sizeof(kSystemDirectory) / sizeof(kSystemDirectory[0]);
  if (!pwszBuffer || uSize < cchNeeded) return cchNeeded;
  wmemcpy(pwszBuffer, kSystemDirectory, cchNeeded);
  return cchNeeded - 1;
}
