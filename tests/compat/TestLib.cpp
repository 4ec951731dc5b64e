// A tiny loadable library for the library-loading tests. It carries its own
// copy of the platform layer, so a test can show that using the layer's
// kernel objects does not keep a library from unloading.
#include "compat/win32.h"

#define TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))

TESTLIB_EXPORT int CompatTestLibAnswer() { return 42; }

// Takes a mutex (twice, recursively) and an event on the calling thread and
// lets go of both; 1 when every step gave the expected result.
TESTLIB_EXPORT int CompatTestLibUseKernelObjects() {
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE hEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  bool bOk = hMutex && hEvent && WaitForSingleObject(hMutex, 0) == WAIT_OBJECT_0 &&
             WaitForSingleObject(hMutex, 0) == WAIT_OBJECT_0 && ReleaseMutex(hMutex) &&
             ReleaseMutex(hMutex) && WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0;
  CloseHandle(hMutex);
  CloseHandle(hEvent);
  return bOk ? 1 : 0;
}
