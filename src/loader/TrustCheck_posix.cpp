// POSIX trust check: the platform layer's owner/mode rule
// (compat/posix/trust.h), which the registry file is held to as well.
#include <string>

#include "compat/posix/trust.h"
#include "loader/TrustCheck.h"

namespace GenLib {

bool IsTrustedLibraryFile(LPCWSTR pwszPath) {
  std::string strPath;
  if (pwszPath == nullptr || pwszPath[0] == L'\0' || !CompatNativePath(pwszPath, &strPath) ||
      strPath.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  CompatTrustVerdict verdict;
  if (CompatOpenTrustedFile(strPath, false, &verdict) != 0) {
    SetLastError(verdict.dwError);
    return false;
  }
  return true;
}

}  // namespace GenLib
