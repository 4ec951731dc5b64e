// SpinUntilSet: waits a bounded moment for a flag without giving up the
// processor, for a thread that is about to block on a kernel object which
// another thread signals right after it sets the flag. When the flag comes
// in time the thread never sleeps, so the signalling thread finds nobody to
// wake and makes no system call for it; otherwise the caller blocks as it
// would have. The flag is only a hint: the caller still takes the signal
// through its normal wait.
//
// Returns true when the flag was seen set (acquire order) within
// uMicroseconds, false otherwise. Each turn of the loop is one load and a
// pause instruction, so a spinning thread leaves the core's other thread
// and the memory bus alone; the clock is read every 64 turns.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace GenLib {

inline void SpinPause() {
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

inline bool SpinUntilSet(const std::atomic<bool>& bFlag, uint32_t uMicroseconds) {
  if (bFlag.load(std::memory_order_acquire)) return true;
  if (uMicroseconds == 0) return false;
  typedef std::chrono::steady_clock TClock;
  const TClock::time_point tEnd = TClock::now() + std::chrono::microseconds(uMicroseconds);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      SpinPause();
      if (bFlag.load(std::memory_order_acquire)) return true;
    }
    if (TClock::now() >= tEnd) return false;
  }
}

}  // namespace GenLib
