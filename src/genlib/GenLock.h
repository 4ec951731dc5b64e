// CGenLock: a re-entrant critical section, initialised by the constructor and
// deleted by the destructor. It is taken only through CLockGuard, which
// enters on construction and leaves on destruction, so every path out of a
// scope releases it.
#pragma once

#include <stdint.h>

#include <chrono>

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"
#include "genlib/SpinWait.h"
#include "genlib/ThreadAnnotations.h"

namespace GenLib {

//
// A lock that is held only briefly and taken often from several threads at
// once may be given a spin time: Lock then tries to enter without sleeping
// for up to that many microseconds before it blocks. A thread that would
// have slept there costs the thread that leaves the lock a wake-up, which is
// dear on a virtual machine. Without one (the default) Lock blocks at once.
class CAPABILITY("mutex") CGenLock : public CGenNonCopyable {
 public:
  explicit CGenLock(uint32_t uSpinMicros = 0) : m_uSpinMicros(uSpinMicros) {
    InitializeCriticalSection(&m_cs);
  }
  ~CGenLock() override { DeleteCriticalSection(&m_cs); }

  void Lock() ACQUIRE() {
    if (m_uSpinMicros == 0 || !SpinAllowed() || !SpinToEnter()) EnterCriticalSection(&m_cs);
  }
  void Unlock() RELEASE() { LeaveCriticalSection(&m_cs); }

 private:
  // True once entered within the spin time; a try every 16 pauses.
  bool SpinToEnter() {
    if (TryEnterCriticalSection(&m_cs)) return true;
    typedef std::chrono::steady_clock TClock;
    const TClock::time_point tEnd = TClock::now() + std::chrono::microseconds(m_uSpinMicros);
    do {
      for (int i = 0; i < 16; ++i) SpinPause();
      if (TryEnterCriticalSection(&m_cs)) return true;
    } while (TClock::now() < tEnd);
    return false;
  }

  const uint32_t m_uSpinMicros;
  CRITICAL_SECTION m_cs;
};

template <class TLock>
class SCOPED_CAPABILITY TGenLockGuard : public CGenNonCopyable {
 public:
  explicit TGenLockGuard(TLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
  ~TGenLockGuard() override RELEASE() { m_lock.Unlock(); }

 private:
  TLock& m_lock;
};

// The guard every CGenLock is taken through.
typedef TGenLockGuard<CGenLock> CLockGuard;

}  // namespace GenLib
