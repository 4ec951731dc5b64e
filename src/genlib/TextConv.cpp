/*
 * Both directions work in two passes: ask the system for the converted length, then convert into a
 * temporary buffer one element larger. The output is touched only by the closing AssignText, so an
 * earlier failure leaves it alone.
 */
#include "genlib/TextConv.h"

#include <climits>
#include <new>

#include "compat/win32.h"
#include "genlib/TextAssign.h"

namespace GenLib {

bool AnsiToWide(const std::string& strAnsi, std::wstring& wstrOut) {
  if (strAnsi.empty()) return AssignText(wstrOut, L"");
  if (strAnsi.size() > static_cast<size_t>(INT_MAX)) return false;
  const int cbSrc = static_cast<int>(strAnsi.size());
  // With an explicit source length the count includes no terminator, hence the extra element
  // below: the two UTF-8 bytes of é give cchWide 1 and a buffer of 2.
  const int cchWide = MultiByteToWideChar(CP_ACP, 0, strAnsi.data(), cbSrc, nullptr, 0);
  if (cchWide <= 0) return false;
  WCHAR* pwszBuf = new (std::nothrow) WCHAR[static_cast<size_t>(cchWide) + 1]();
  if (pwszBuf == nullptr) return false;
  bool bOk = MultiByteToWideChar(CP_ACP, 0, strAnsi.data(), cbSrc, pwszBuf, cchWide) > 0;
  if (bOk) {
    pwszBuf[cchWide] = L'\0';
    bOk = AssignText(wstrOut, pwszBuf);
  }
  delete[] pwszBuf;
  return bOk;
}

bool WideToAnsi(const std::wstring& wstrWide, std::string& strOut) {
  if (wstrWide.empty()) return AssignText(strOut, "");
  if (wstrWide.size() > static_cast<size_t>(INT_MAX)) return false;
  const int cchSrc = static_cast<int>(wstrWide.size());
  // One wide character can become several bytes, so cchSrc cannot size the buffer: é alone gives
  // cbAnsi 2 under UTF-8.
  const int cbAnsi =
      WideCharToMultiByte(CP_ACP, 0, wstrWide.data(), cchSrc, nullptr, 0, nullptr, nullptr);
  if (cbAnsi <= 0) return false;
  char* pszBuf = new (std::nothrow) char[static_cast<size_t>(cbAnsi) + 1]();
  if (pszBuf == nullptr) return false;
  bool bOk =
      WideCharToMultiByte(CP_ACP, 0, wstrWide.data(), cchSrc, pszBuf, cbAnsi, nullptr, nullptr) > 0;
  if (bOk) {
    pszBuf[cbAnsi] = '\0';
    bOk = AssignText(strOut, pszBuf);
  }
  delete[] pszBuf;
  return bOk;
}

}  // namespace GenLib
