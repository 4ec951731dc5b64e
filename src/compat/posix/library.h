// Library loading over dlopen. Paths may use either separator. Failures set
// Windows codes: 126 when the file is missing or not loadable, 193 for a file
// that is not a library, 127 for a missing name, 87 for bad arguments.
#pragma once

#include "compat/posix/types.h"

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u

// Accepts dwFlags 0 and LOAD_LIBRARY_SEARCH_SYSTEM32; hFile must be null.
HMODULE LoadLibraryExW(LPCWSTR pwszPath, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszName);
BOOL FreeLibrary(HMODULE hModule);

// hModule null: the executable of the process (/proc/self/exe). Returns the
// characters written without the terminator; truncates and sets
// ERROR_INSUFFICIENT_BUFFER when the buffer is short, like Windows.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR pwszFileName, DWORD nSize);

// The folder where the system's own libraries live.
UINT GetSystemDirectoryW(LPWSTR pwszBuffer, UINT uSize);
