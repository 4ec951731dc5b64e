// Pages from the system, as VirtualAlloc and VirtualFree give them: the
// subset the module uses, committed read-write memory of its own, returned
// to the system when released.
#pragma once

#include "compat/posix/types.h"

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_RELEASE 0x00008000u
#define PAGE_READWRITE 0x04u

// lpAddress null, flAllocationType MEM_COMMIT | MEM_RESERVE, flProtect
// PAGE_READWRITE: dwSize bytes (rounded up to whole pages), zero-filled.
// Null on failure: ERROR_INVALID_PARAMETER for other arguments or a size of
// 0, ERROR_NOT_ENOUGH_MEMORY when the system has no pages.
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// Releases what VirtualAlloc returned at lpAddress: dwSize 0, dwFreeType
// MEM_RELEASE. FALSE with ERROR_INVALID_PARAMETER otherwise (a null address
// among them); any other address is the caller's fault, as on Windows.
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
