// Path routines. Backslash and slash both separate; the file system sees '/'.
// Outputs on failure: the buffers are left unchanged. Any thread.
#pragma once

#include "compat/posix/types.h"

// Appends pwszMore to pwszPath (a MAX_PATH buffer) with one separator and
// canonicalises "." and ".." as Windows does; the result separates with '/'.
// A leading separator on pwszMore does not restart at the root, ".." does not
// climb above the root ("/" or "X:/"), repeated separators collapse and a
// trailing one stays. FALSE when an argument is null or the result would not
// fit MAX_PATH, leaving pwszPath unchanged.
BOOL PathAppendW(LPWSTR pwszPath, LPCWSTR pwszMore);
// Pointer to the last component of the path (after the last separator that
// is not the final character, so "a/dir/" gives "dir/"); null for null.
LPWSTR PathFindFileNameW(LPCWSTR pwszPath);
// Cuts the last component and its separator ("/a/b" -> "/a", "/a" -> "/",
// "a" -> ""); TRUE when something was removed.
BOOL PathRemoveFileSpecW(LPWSTR pwszPath);

#define CSIDL_APPDATA 0x001A
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
// CSIDL_APPDATA: $XDG_DATA_HOME, else $HOME/.local/share (only absolute
// values count); created with its parents (mode 0700) when CSIDL_FLAG_CREATE
// asks for it. S_OK with the folder in pwszPath (MAX_PATH buffer); E_FAIL when
// neither variable names a folder; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when the folder is missing and not to be created; the error of mkdir when
// it cannot be created; E_INVALIDARG for another CSIDL or a null buffer.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pwszPath);

// The native form of a path for the POSIX file system: UTF-8, '/' separators.
// Returns false when the text cannot be converted.
#ifdef __cplusplus
#include <string>
bool CompatNativePath(LPCWSTR pwszPath, std::string* pstrOut);
#endif
