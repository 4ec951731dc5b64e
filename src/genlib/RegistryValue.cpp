#include "genlib/RegistryValue.h"

#include <cstring>
#include <new>

#include "genlib/RegistrySource.h"
#include "genlib/TextAssign.h"

namespace GenLib {

RegistryValue::~RegistryValue() { delete[] pbData; }

bool ReadRegistryValue(const std::wstring& wstrKeyPath, RegistryValue& value,
                       std::wstring* pwstrRefused) {
  if (wstrKeyPath.empty() || value.wstrName.empty()) return false;

  HKEY hKey = nullptr;
  LONG lOpen = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wstrKeyPath.c_str(), 0, KEY_READ, &hKey);
  if (lOpen != ERROR_SUCCESS) {
    // A refused registry (on POSIX a file that others could have written)
    // is the host's configuration at fault: the caller says which and why,
    // since a missing value alone would not tell.
    if (lOpen == ERROR_ACCESS_DENIED && pwstrRefused != nullptr)
      DescribeRegistryRefusal(*pwstrRefused);
    return false;
  }

  bool bOk = false;
  DWORD dwType = REG_NONE;
  DWORD cbData = 0;
  BYTE* pbBuf = nullptr;
  if (RegQueryValueExW(hKey, value.wstrName.c_str(), nullptr, &dwType, nullptr, &cbData) ==
      ERROR_SUCCESS) {
    // The buffer read into becomes the record's copy, so once the read has
    // succeeded no further allocation can fail. One byte at least, so that an
    // empty value still gives the record data.
    pbBuf = new (std::nothrow) BYTE[cbData == 0 ? 1 : cbData]();
    if (pbBuf != nullptr) {
      bOk = cbData == 0 || RegQueryValueExW(hKey, value.wstrName.c_str(), nullptr, &dwType, pbBuf,
                                            &cbData) == ERROR_SUCCESS;
    }
  }
  RegCloseKey(hKey);

  if (!bOk) {
    delete[] pbBuf;
    return false;
  }
  value.dwType = dwType;
  value.cbData = cbData;
  delete[] value.pbData;
  value.pbData = pbBuf;
  return true;
}

bool RegistryValueToString(const RegistryValue& value, std::wstring& wstrOut) {
  if (value.dwType != REG_SZ || value.pbData == nullptr) return false;
  // Whole wide characters, zero-filled, with room for a terminator after the
  // data whether or not the data ends in one.
  const size_t cchBuf = value.cbData / sizeof(WCHAR) + 2;
  WCHAR* pwszBuf = new (std::nothrow) WCHAR[cchBuf]();
  if (pwszBuf == nullptr) return false;
  std::memcpy(pwszBuf, value.pbData, value.cbData);
  const bool bOk = AssignText(wstrOut, static_cast<const WCHAR*>(pwszBuf));
  delete[] pwszBuf;
  return bOk;
}

void ClearRegistryValue(RegistryValue& value) {
  delete[] value.pbData;
  value.pbData = nullptr;
  value.cbData = 0;
  value.wstrName.clear();
}

}  // namespace GenLib
