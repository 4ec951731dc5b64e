// Library loading over dlopen. Paths may use either separator. Failures set
// Windows codes: 126 when the file is missing or not loadable, 193 for a file
// that is not a library, 127 for a missing name, 87 for bad arguments, 6 for
// a module handle this layer did not open (or has already freed). Any thread.
#pragma once

#include "compat/posix/types.h"

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u

// Accepts dwFlags 0 and LOAD_LIBRARY_SEARCH_SYSTEM32; hFile must be null.
HMODULE LoadLibraryExW(LPCWSTR pwszPath, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszName);
BOOL FreeLibrary(HMODULE hModule);

// hModule null: the executable of the process (/proc/self/exe); otherwise the
// file of a library opened by LoadLibraryExW. Returns the characters written
// without the terminator and clears the last error; a short buffer gets
// nSize - 1 characters and the terminator, the call returns nSize and sets
// ERROR_INSUFFICIENT_BUFFER, like Windows.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR pwszFileName, DWORD nSize);

// The folder where the system's own libraries live (L"/usr/lib"). Returns
// the length without the terminator, or, when uSize is too small, the size
// needed including the terminator (the buffer is then untouched).
UINT GetSystemDirectoryW(LPWSTR pwszBuffer, UINT uSize);
