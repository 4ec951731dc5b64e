// Path routines. Backslash and slash both separate; the file system sees '/'.
#pragma once

#include "compat/posix/types.h"

// Appends pwszMore to pwszPath (a MAX_PATH buffer) with one separator and
// canonicalises "." and ".." as Windows does. FALSE when the result would not
// fit MAX_PATH, leaving pwszPath unchanged.
BOOL PathAppendW(LPWSTR pwszPath, LPCWSTR pwszMore);
// Pointer to the last component of the path (after the last separator).
LPWSTR PathFindFileNameW(LPCWSTR pwszPath);
BOOL PathRemoveFileSpecW(LPWSTR pwszPath);

#define CSIDL_APPDATA 0x001A
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
// CSIDL_APPDATA: $XDG_DATA_HOME, else $HOME/.local/share; created when
// CSIDL_FLAG_CREATE asks for it.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pwszPath);

// The native form of a path for the POSIX file system: UTF-8, '/' separators.
// Returns false when the text cannot be converted.
#ifdef __cplusplus
#include <string>
bool CompatNativePath(LPCWSTR pwszPath, std::string* pstrOut);
#endif
