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
// and the memory bus alone; the clock is read every 64 turns. Fewer than
// half the processors the process may run on spin here at once, none on a
// machine of one or two: more spinning callers would take the processors
// from the very threads they wait for. A caller that finds no room returns
// false at once. SpinAllowed tells whether this process spins at all.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "compat/win32.h"

namespace GenLib {

inline void SpinPause() {
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

namespace SpinWaitDetail {
inline std::atomic<int>& Spinning() {
  static std::atomic<int> s_nSpinning{0};
  return s_nSpinning;
}
// Half the processors the process may run on, less one for the thread that
// is waited for: none on one or two.
inline int MaxSpinning() {
  static const int s_nMax = [] {
    DWORD_PTR dwProcess = 0, dwSystem = 0;
    int nProcessors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &dwProcess, &dwSystem))
      for (; dwProcess != 0; dwProcess &= dwProcess - 1) ++nProcessors;
    return nProcessors > 2 ? (nProcessors - 1) / 2 : 0;
  }();
  return s_nMax;
}
}  // namespace SpinWaitDetail

inline bool SpinAllowed() { return SpinWaitDetail::MaxSpinning() > 0; }

inline bool SpinUntilSet(const std::atomic<bool>& bFlag, uint32_t uMicroseconds) {
  if (bFlag.load(std::memory_order_acquire)) return true;
  if (uMicroseconds == 0) return false;
  std::atomic<int>& nSpinning = SpinWaitDetail::Spinning();
  if (nSpinning.fetch_add(1, std::memory_order_relaxed) >= SpinWaitDetail::MaxSpinning()) {
    nSpinning.fetch_sub(1, std::memory_order_relaxed);
    return bFlag.load(std::memory_order_acquire);
  }
  typedef std::chrono::steady_clock TClock;
  const TClock::time_point tEnd = TClock::now() + std::chrono::microseconds(uMicroseconds);
  bool bSet = false;
  while (!bSet) {
    for (int i = 0; i < 64 && !bSet; ++i) {
      SpinPause();
      bSet = bFlag.load(std::memory_order_acquire);
    }
    if (!bSet && TClock::now() >= tEnd) break;
  }
  nSpinning.fetch_sub(1, std::memory_order_relaxed);
  return bSet;
}

}  // namespace GenLib
