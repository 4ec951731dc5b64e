// Threads started through the run-time library's entry point. The handle is a
// kernel object that is signalled once the routine has returned and the
// thread has left our code; waiting on it also reaps the thread.
#pragma once

#include "compat/posix/types.h"

typedef unsigned(__stdcall* _beginthreadex_proc_type)(void*);

// Starts the thread at once (initflag must be 0) and stores its id, which is
// the same value GetCurrentThreadId returns on that thread; returns only once
// that id is known. Returns 0 with a Windows error as the last error on
// failure (87 for a null routine or a non-zero initflag, 8 when no thread can
// be made). Closing the handle without a wait lets the thread run on
// detached; a successful wait on it joins the thread.
uintptr_t _beginthreadex(void* pSecurity, unsigned uStackSize, _beginthreadex_proc_type pfnStart,
                         void* pArg, unsigned uInitFlag, unsigned* puThreadId);

// The kernel's id of the calling thread.
DWORD GetCurrentThreadId(void);

BOOL GetExitCodeThread(HANDLE hThread, DWORD* pdwExitCode);

// The calling process, as a pseudo handle that needs no closing; only the
// calls below take it.
HANDLE GetCurrentProcess(void);

// The processors the calling thread may run on (its affinity, which a
// process started under taskset or in a cpuset inherits), bit n for
// processor n, and those that are online; the first 8 * sizeof(DWORD_PTR).
// FALSE with 87 for another process or a null output.
BOOL GetProcessAffinityMask(HANDLE hProcess, DWORD_PTR* pdwProcessMask, DWORD_PTR* pdwSystemMask);
#define STILL_ACTIVE 259u
