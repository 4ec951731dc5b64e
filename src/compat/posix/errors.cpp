// Per-thread last error and the one translator from errno to Windows codes.
#include "compat/posix/errors.h"

#include <errno.h>

namespace {
// One per thread, so a failure on another thread cannot overwrite the code between a failing call
// and GetLastError.
thread_local DWORD t_dwLastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError(void) { return t_dwLastError; }

void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

// Only translates and leaves the last error alone; storing the result is up to the caller. An
// errno without a case yields dwOther.
DWORD CompatErrnoToWin32(int nErrno, DWORD dwOther) {
  switch (nErrno) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    default:
      return dwOther;
  }
}
