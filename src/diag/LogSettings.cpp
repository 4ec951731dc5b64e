/*
 * Walks a fixed table of settings, turns each row into a VARIANT and hands it to the logging
 * object; a row that fails is reported and the loop goes on. The two name helpers allocate
 * nothing: they return a pointer into the caller's path buffer or to a constant, so that buffer
 * must outlive the result. ApplyLogSettings picks the base name once, before the loop, and
 * MakeValue uses it for the text row that has no text of its own.
 */
#include "diag/LogSettings.h"

#include <cstdio>

namespace vexa_diag {

namespace {

// vt decides which member is read: lValue for the integer types, pwszText for VT_BSTR.
struct LogSetting {
  LONG lId;
  VARTYPE vt;
  LONG lValue;       // integer settings
  LPCWSTR pwszText;  // text settings; null: the host's base name
  const char* pszFailure;
};

// The order is part of the contract with the library.
const LogSetting kSettings[] = {
    {PROPERTY_MIN_LOG_LEVEL, VT_INT, 1, nullptr, "Set PROPERTY_MIN_LOG_LEVEL failed\n"},
    {PROPERTY_LOG_PREFIX, VT_INT, 1, nullptr, "Set PROPERTY_LOG_PREFIX failed\n"},
    {PROPERTY_MAX_FILE_COUNT, VT_UINT, 10, nullptr, "Set PROPERTY_MAX_FILE_COUNT failed\n"},
    {PROPERTY_LOG_SOURCE_INFO, VT_INT, 0, nullptr, "Set PROPERTY_LOG_SOURCE_INFO failed\n"},
    {PROPERTY_LOG_BUFLEVEL, VT_I4, 0, nullptr, "Set PROPERTY_LOG_BUFLEVEL failed\n"},
    {PROPERTY_LOG_BUFSECONDS, VT_UINT, 3, nullptr, "Set PROPERTY_LOG_BUFSECONDS failed\n"},
    {PROPERTY_LOG_FILE_EXT, VT_BSTR, 0, L"log", "Set PROPERTY_LOG_FILE_EXT failed\n"},
    {PROPERTY_MAX_FILE_SIZE, VT_UINT, 10, nullptr, "Set PROPERTY_MAX_FILE_SIZE failed\n"},
    {PROPERTY_STOP_LOGGING_IF_FULL_DISK, VT_INT, 1, nullptr,
     "Set PROPERTY_STOP_LOGGING_IF_FULL_DISK failed\n"},
    {PROPERTY_LOG_FILE_BASENAME, VT_BSTR, 0, nullptr, "Set PROPERTY_LOG_FILE_BASENAME failed\n"},
};

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

// Fills the value; false when a text value cannot be allocated.
bool MakeValue(const LogSetting& setting, LPCWSTR pwszBaseName, VARIANT* pValue) {
  // Comes first so that the caller can clear the variant even when no text could be allocated.
  VariantInit(pValue);
  pValue->vt = setting.vt;
  switch (setting.vt) {
    case VT_INT:
      pValue->intVal = setting.lValue;
      return true;
    case VT_UINT:
      pValue->uintVal = static_cast<UINT>(setting.lValue);
      return true;
    case VT_I4:
      pValue->lVal = setting.lValue;
      return true;
    default:
      // Stores a BSTR whatever vt says, so a row of a further non-text type needs its own case
      // above.
      pValue->bstrVal =
          SysAllocString(setting.pwszText != nullptr ? setting.pwszText : pwszBaseName);
      if (pValue->bstrVal == nullptr) pValue->vt = VT_EMPTY;
      return pValue->bstrVal != nullptr;
  }
}

}  // namespace

LPCWSTR PickLogBaseName(LPCWSTR pwszPath, DWORD cchRead, DWORD dwLastError) {
  if (pwszPath == nullptr || cchRead == 0 || dwLastError != 0) return kDefaultLogBaseName;
  LPCWSTR pwszName = nullptr;
  for (LPCWSTR p = pwszPath; *p != L'\0'; ++p)
    if (IsSeparator(*p)) pwszName = p + 1;
  if (pwszName == nullptr || *pwszName == L'\0') return kDefaultLogBaseName;
  return pwszName;
}

LPCWSTR PickLogName(LPCWSTR pwszPath, DWORD cchRead) {
  if (pwszPath == nullptr || cchRead == 0) return kDefaultLogName;
  // Starts at the whole path, so "host.exe" without a separator is returned as it is, where
  // PickLogBaseName gives its default.
  LPCWSTR pwszName = pwszPath;
  for (LPCWSTR p = pwszPath; *p != L'\0'; ++p)
    if (IsSeparator(*p)) pwszName = p + 1;
  return *pwszName != L'\0' ? pwszName : kDefaultLogName;
}

void ApplyLogSettings(ITraceLogger* pLogger) {
  // The base name comes from a fresh read of the executable's path, taken
  // only when that read itself reported no error (a truncated path does).
  WCHAR wszPath[MAX_PATH] = {};
  // A successful call need not reset the last error, and a stale one would force the default base
  // name.
  SetLastError(ERROR_SUCCESS);
  DWORD cchRead = GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
  DWORD dwLastError = GetLastError();
  LPCWSTR pwszBaseName = PickLogBaseName(wszPath, cchRead, dwLastError);

  for (const LogSetting& setting : kSettings) {
    VARIANT value;
    bool bOk = MakeValue(setting, pwszBaseName, &value) &&
               SUCCEEDED(pLogger->SetProperty(setting.lId, &value));
    // Runs for failed rows too and frees the BSTR made for a text row.
    VariantClear(&value);
    if (!bOk) std::fputs(setting.pszFailure, stdout);
  }
}

}  // namespace vexa_diag
