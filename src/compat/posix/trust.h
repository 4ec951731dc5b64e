// The owner/mode trust rule for files that stand for something only the
// system's administrators may change: the product's libraries before they
// are loaded, and the registry file that stands for HKEY_LOCAL_MACHINE.
// It refuses any file that someone other than root or the running user
// could have put or changed there.
//
// A file passes only when:
// - the path is absolute, without "." or ".." components, and every
//   component is reached without following a symbolic link;
// - it is a regular file owned by root or the effective user, with neither
//   the group nor the others write bit;
// - every folder above it is owned by root or the effective user and
//   writable by neither group nor others, except a root-owned folder with
//   the sticky bit (such as /tmp), where others cannot replace our entries.
//
// Safe from any thread; touches no global state (the thread's last error
// included).
#pragma once

#include <string>

#include "compat/posix/types.h"

struct CompatTrustVerdict {
  // ERROR_SUCCESS when trusted; else ERROR_INVALID_PARAMETER (relative path,
  // "." or ".."), ERROR_PATH_NOT_FOUND (a folder is missing),
  // ERROR_FILE_NOT_FOUND (the file is missing), ERROR_ACCESS_DENIED
  // (something is unsafe), or the translated system error.
  DWORD dwError = 0;
  // Refused because the path names something other than a regular file.
  bool bNotRegularFile = false;
  // On refusal, why, naming the component: "/a/b is writable by group or
  // others", "/a/b.reg is a symbolic link", ...
  std::string strWhy;
};

// Walks strPath one component at a time, judging each on the object it
// reached. With bOpenForReading, returns a descriptor opened for reading on
// the very file that was judged (the caller closes it), or -1 when refused;
// without, it looks at metadata only, never reads the file, and returns 0
// when trusted, -1 when refused.
int CompatOpenTrustedFile(const std::string& strPath, bool bOpenForReading,
                          CompatTrustVerdict* pVerdict);
