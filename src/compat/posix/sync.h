// Kernel objects behind HANDLE (events, semaphores, mutexes, threads) and the
// waits on them, with the results Windows gives. Handles are reference counted
// entries of a process-wide table: a null, unknown or closed handle fails at
// once with ERROR_INVALID_HANDLE instead of touching freed memory. Time-outs
// run on the monotonic clock. Objects are unnamed (a name is ignored: no
// sharing across processes) and the security attributes are ignored. Every
// call may be made from any thread; a waiter keeps the object alive while
// another thread closes the handle. Creating calls return null with the last
// error set on failure.
#pragma once

#include "compat/posix/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES pAttrs, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR pwszName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// ReleaseSemaphore past the maximum count fails with ERROR_TOO_MANY_POSTS.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES pAttrs, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR pwszName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* plPreviousCount);

// Recursive and owner-checked; a mutex whose owner thread ends while owning
// it is abandoned: the next wait returns WAIT_ABANDONED and owns it.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES pAttrs, BOOL bInitialOwner, LPCWSTR pwszName);
BOOL ReleaseMutex(HANDLE hMutex);

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

// Re-entrant critical sections.
typedef struct _CRITICAL_SECTION {
  void* pImpl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION pcs);
void DeleteCriticalSection(LPCRITICAL_SECTION pcs);
void EnterCriticalSection(LPCRITICAL_SECTION pcs);
void LeaveCriticalSection(LPCRITICAL_SECTION pcs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION pcs);

// Interlocked calls: sequentially consistent atomics.
inline LONG InterlockedIncrement(volatile LONG* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG v, LONG cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

void Sleep(DWORD dwMilliseconds);
// Milliseconds on the monotonic clock.
ULONGLONG GetTickCount64(void);
DWORD GetTickCount(void);
