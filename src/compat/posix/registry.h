// Read-only registry: HKEY_LOCAL_MACHINE comes from a text file in the .reg
// export format ("Windows Registry Editor Version 5.00", UTF-8), named by the
// environment variable VEXAEP_REGISTRY (default /etc/vexaep/registry.reg) and
// read afresh whenever a key is opened. Keys and value names compare without
// regard to case.
#pragma once

#include "compat/posix/types.h"

typedef struct CompatRegKey* HKEY;
typedef DWORD REGSAM;

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_READ 0x20019u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

// Results are Windows error codes (ERROR_SUCCESS on success). A missing file
// or key gives ERROR_FILE_NOT_FOUND; a malformed file ERROR_BADDB; a file
// that someone other than root or the effective user could have written
// (the libraries' trust rule, compat/posix/trust.h) ERROR_ACCESS_DENIED.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR pwszSubKey, DWORD dwOptions, REGSAM samDesired,
                   HKEY* phkResult);
// Size query then read: pData null reports the size in *pcbData;
// a short buffer gives ERROR_MORE_DATA with the size needed in *pcbData.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR pwszValueName, DWORD* pdwReserved, DWORD* pdwType,
                      BYTE* pData, DWORD* pcbData);
LONG RegCloseKey(HKEY hKey);

// Why this thread's last read of the registry file was refused by the trust
// rule: "registry file <path> refused: <reason>" (UTF-8), or "" when that
// read was not refused. Valid until the thread's next registry call.
const char* CompatRegistryRefusal();
