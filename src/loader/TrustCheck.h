// The trust check run before a library of the product is loaded (the
// CSignFun policy of TGenDllWrapper). It keeps a substituted or altered file
// out of the process by refusing any file that someone other than the
// system or the running user could have put or changed there.
//
// On POSIX this is the platform layer's owner/mode rule
// (compat/posix/trust.h), the one the registry file is held to as well. A
// file passes only when:
// - the path is absolute, without "." or ".." components, and every
//   component is reached without following a symbolic link;
// - it is a regular file owned by root or the effective user, with neither
//   the group nor the others write bit;
// - every folder above it is owned by root or the effective user and
//   writable by neither group nor others, except a root-owned folder with
//   the sticky bit (such as /tmp), where others cannot replace our entries.
// The check looks at metadata only; it never reads or maps the file.
//
// Result: true when the file may be loaded. On false the thread's last error
// says why: ERROR_INVALID_PARAMETER (missing, relative or unconvertible
// path), ERROR_PATH_NOT_FOUND (a folder is missing), ERROR_FILE_NOT_FOUND
// (the file is missing), ERROR_ACCESS_DENIED (something is unsafe), or the
// translated system error. The last error is left alone on true.
// Safe from any thread.
#pragma once

#include "compat/win32.h"

namespace GenLib {

bool IsTrustedLibraryFile(LPCWSTR pwszPath);

// The policy object for TGenDllWrapper.
struct CTrustCheck {
  bool operator()(LPCWSTR pwszPath) const { return IsTrustedLibraryFile(pwszPath); }
};

}  // namespace GenLib
