// What the dispatcher's transfer side and its worker side share: the waits
// of its threads and the forms of its log lines.
#pragma once

#include <stdint.h>

#include "compat/win32.h"

struct _WORK_THREAD_DATA;

namespace DispatchDetail {

// The worker the calling thread is, null on every other thread.
extern thread_local _WORK_THREAD_DATA* t_pCurrentWorker;

constexpr DWORD kWorkWaitMs = 3000;  // a worker's wait for its event
constexpr DWORD kRetryMs = 100;      // step while no worker can take a record

// Log lines show pointers and handles with their low 32 bits.
inline unsigned Low32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
inline int Tid() { return static_cast<int>(GetCurrentThreadId()); }

}  // namespace DispatchDetail
