#include "compat/win32.h"
#include "genlib/RegistrySource.h"
#include "genlib/TextAssign.h"

namespace GenLib {

bool DescribeRegistryRefusal(std::wstring& wstrText) {
  const char* pszRefusal = CompatRegistryRefusal();
  if (pszRefusal == nullptr || pszRefusal[0] == '\0') return false;
  // The text is shorter than this in bytes, so in characters too.
  WCHAR wszText[1024];
  if (MultiByteToWideChar(CP_UTF8, 0, pszRefusal, -1, wszText, 1024) <= 0) return false;
  return AssignText(wstrText, static_cast<const WCHAR*>(wszText));
}

}  // namespace GenLib
