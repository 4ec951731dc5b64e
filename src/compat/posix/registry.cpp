// Read-only HKEY_LOCAL_MACHINE over the .reg file (registry_file.h).
//
// An opened key is a heap object holding a snapshot of its values, taken
// when it was opened (the file is read afresh on every open). Live keys are
// recorded in a set, so a closed or unknown HKEY fails with
// ERROR_INVALID_HANDLE instead of touching freed memory.
#include "compat/posix/registry.h"

#include <cstring>
#include <new>
#include <set>

#include "compat/posix/errors.h"
#include "compat/posix/registry_file.h"
#include "genlib/Mutex.h"

struct CompatRegKey {
  std::wstring wstrPath;  // folded, relative to HKEY_LOCAL_MACHINE
  CompatRegValues mapValues;
};

namespace {

// The keys open now; a handle not in the set is refused.
struct LiveKeyTable {
  GenLib::CMutex mutex;
  std::set<HKEY> keys GUARDED_BY(mutex);
};
LiveKeyTable& LiveKeys() {
  static LiveKeyTable s_table;
  return s_table;
}

bool IsLive(HKEY hKey) {
  LiveKeyTable& live = LiveKeys();
  GenLib::CMutexLock guard(live.mutex);
  return live.keys.count(hKey) != 0;
}

// The folded path of an open key (or of the root); false for a bad handle.
bool KeyPath(HKEY hKey, std::wstring* pwstrPath) {
  if (hKey == HKEY_LOCAL_MACHINE) {
    pwstrPath->clear();
    return true;
  }
  LiveKeyTable& live = LiveKeys();
  GenLib::CMutexLock guard(live.mutex);
  if (hKey == nullptr || live.keys.count(hKey) == 0) return false;
  *pwstrPath = hKey->wstrPath;
  return true;
}

// Why this thread's last read of the file was refused; a plain buffer, so
// that the thread's end runs no destructor of this library.
thread_local char t_szRefusal[768];

void NoteRefusal(const std::string& strRefusal) {
  size_t cb = strRefusal.size() < sizeof(t_szRefusal) ? strRefusal.size() : sizeof(t_szRefusal) - 1;
  strRefusal.copy(t_szRefusal, cb);
  t_szRefusal[cb] = '\0';
}

// Reads the file and takes a snapshot of the key at wstrPath.
LONG OpenSnapshot(const std::wstring& wstrPath, CompatRegKey** ppKey) {
  CompatRegistry reg;
  std::string strRefusal;
  const LONG lRet = CompatLoadRegistryFile(CompatRegistryFilePath(), &reg, &strRefusal);
  NoteRefusal(strRefusal);
  if (lRet != ERROR_SUCCESS) return lRet;
  if (!CompatRegKeyExists(reg, wstrPath)) return ERROR_FILE_NOT_FOUND;
  CompatRegKey* pKey = new (std::nothrow) CompatRegKey();
  if (pKey == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  try {
    pKey->wstrPath = wstrPath;
    auto it = reg.mapKeys.find(wstrPath);
    if (it != reg.mapKeys.end()) pKey->mapValues.swap(it->second);
  } catch (const std::bad_alloc&) {
    delete pKey;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *ppKey = pKey;
  return ERROR_SUCCESS;
}

LONG QueryValue(const CompatRegKey& key, LPCWSTR pwszValueName, DWORD* pdwType, BYTE* pData,
                DWORD* pcbData) {
  const std::wstring wstrName =
      CompatRegFold(pwszValueName == nullptr ? std::wstring() : std::wstring(pwszValueName));
  auto it = key.mapValues.find(wstrName);
  if (it == key.mapValues.end()) return ERROR_FILE_NOT_FOUND;
  const CompatRegValue& value = it->second;
  if (value.vecData.size() > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
  const DWORD cbValue = static_cast<DWORD>(value.vecData.size());
  if (pdwType != nullptr) *pdwType = value.dwType;
  if (pcbData == nullptr) return ERROR_SUCCESS;
  if (pData == nullptr) {
    *pcbData = cbValue;
    return ERROR_SUCCESS;
  }
  if (*pcbData < cbValue) {
    *pcbData = cbValue;
    return ERROR_MORE_DATA;
  }
  if (cbValue > 0) std::memcpy(pData, value.vecData.data(), cbValue);
  *pcbData = cbValue;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR pwszSubKey, DWORD dwOptions, REGSAM samDesired,
                   HKEY* phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  try {
    std::wstring wstrBase;
    if (!KeyPath(hKey, &wstrBase)) return ERROR_INVALID_HANDLE;
    std::wstring wstrSub;
    if (!CompatRegNormalisePath(pwszSubKey == nullptr ? L"" : pwszSubKey, &wstrSub)) {
      return ERROR_FILE_NOT_FOUND;
    }
    std::wstring wstrPath = wstrBase;
    if (!wstrSub.empty()) wstrPath = wstrBase.empty() ? wstrSub : wstrBase + L"\\" + wstrSub;

    CompatRegKey* pKey = nullptr;
    const LONG lRet = OpenSnapshot(wstrPath, &pKey);
    if (lRet != ERROR_SUCCESS) return lRet;
    try {
      LiveKeyTable& live = LiveKeys();
      GenLib::CMutexLock guard(live.mutex);
      live.keys.insert(pKey);
    } catch (const std::bad_alloc&) {
      delete pKey;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    *phkResult = pKey;
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR pwszValueName, DWORD* pdwReserved, DWORD* pdwType,
                      BYTE* pData, DWORD* pcbData) {
  if (pdwReserved != nullptr || (pData != nullptr && pcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  try {
    if (hKey == HKEY_LOCAL_MACHINE) {
      // The root's own values, from a snapshot that lives for this call.
      CompatRegKey* pRoot = nullptr;
      const LONG lOpen = OpenSnapshot(L"", &pRoot);
      if (lOpen != ERROR_SUCCESS) return lOpen;
      const LONG lRet = QueryValue(*pRoot, pwszValueName, pdwType, pData, pcbData);
      delete pRoot;
      return lRet;
    }
    // The caller owns the key until RegCloseKey; a key is never queried
    // while another thread closes it, so reading it outside the lock is fine.
    if (hKey == nullptr || !IsLive(hKey)) return ERROR_INVALID_HANDLE;
    return QueryValue(*hKey, pwszValueName, pdwType, pData, pcbData);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (hKey == nullptr) return ERROR_INVALID_HANDLE;
  {
    LiveKeyTable& live = LiveKeys();
    GenLib::CMutexLock guard(live.mutex);
    if (live.keys.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

const char* CompatRegistryRefusal() { return t_szRefusal; }
