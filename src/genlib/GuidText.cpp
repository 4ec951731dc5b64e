/*
 * Formats GUIDs through GuidToString, on which both the log text and the validity check rest. The
 * system allocates the text, so it goes back through CoTaskMemFree, not delete.
 */
#include "genlib/GuidText.h"

#include "genlib/TextAssign.h"

namespace GenLib {

bool GuidToString(const GUID& guid, std::wstring& wstrOut) {
  LPWSTR pwszText = nullptr;
  if (FAILED(StringFromCLSID(guid, &pwszText)) || pwszText == nullptr) {
    if (pwszText != nullptr) CoTaskMemFree(pwszText);
    return false;
  }
  // AssignText reports exhausted memory as false instead of throwing, so the release below is
  // still reached.
  const bool bOk = pwszText[0] != L'\0' && AssignText(wstrOut, static_cast<const WCHAR*>(pwszText));
  CoTaskMemFree(pwszText);
  return bOk;
}

std::wstring GuidText(const GUID& guid) {
  std::wstring wstrText;
  GuidToString(guid, wstrText);
  return wstrText;
}

bool IsValidGuid(const GUID& guid) {
  std::wstring wstrText;
  if (!GuidToString(guid, wstrText)) return false;
  return lstrcmpiW(wstrText.c_str(), L"") != 0 &&
         lstrcmpiW(wstrText.c_str(), L"{00000000-0000-0000-0000-000000000000}") != 0;
}

}  // namespace GenLib
