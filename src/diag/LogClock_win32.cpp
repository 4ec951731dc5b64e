#include "diag/LogClock.h"

namespace vexa_diag {

uint64_t LogClockNow() {
  // The counter is read after every earlier access of the thread is done
  // (the counter's own read need not wait for them).
  __asm__ volatile("lfence" : : : "memory");
  LARGE_INTEGER li;
  QueryPerformanceCounter(&li);
  return static_cast<uint64_t>(li.QuadPart);
}

uint64_t LogClockNowFenced() {
  const uint64_t u = LogClockNow();
  __asm__ volatile("lfence" : : : "memory");
  return u;
}

bool LogClockIsCoarse() { return true; }

bool LogThreadHasEnded(DWORD dwThreadId) {
  HANDLE h = OpenThread(SYNCHRONIZE, FALSE, dwThreadId);
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool bEnded = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return bEnded;
}

}  // namespace vexa_diag
