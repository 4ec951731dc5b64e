// Compiled, never run: with VEXA_CASE 0 every access holds its lock; each
// other case breaks the rule once, and clang's -Wthread-safety must refuse it.
#include "genlib/Mutex.h"

#ifndef VEXA_CASE
#define VEXA_CASE 0
#endif

namespace {

class CCounter {
 public:
  void Add() {
    GenLib::CMutexLock lock(m_mutex);
    AddLocked();
    while (m_nCount == 0) m_cv.Wait(m_mutex);
    lock.Unlock();
#if VEXA_CASE == 3
    ++m_nCount;  // after the scope stepped out of the lock
#endif
    lock.Lock();
    ++m_nCount;
  }
  int Read() {
#if VEXA_CASE == 1
    return m_nCount;  // no lock at all
#else
    GenLib::CMutexLock lock(m_mutex);
    return m_nCount;
#endif
  }
  void Poke() {
#if VEXA_CASE == 2
    AddLocked();  // a helper that needs the lock, called without it
#elif VEXA_CASE == 4
    m_cv.Wait(m_mutex);  // a wait on a mutex not held
#endif
  }

 private:
  void AddLocked() REQUIRES(m_mutex) { ++m_nCount; }

  GenLib::CMutex m_mutex;
  GenLib::CCondVar m_cv;
  int m_nCount GUARDED_BY(m_mutex) = 0;
};

}  // namespace

int VexaThreadSafetyProbe() {
  CCounter counter;
  counter.Add();
  counter.Poke();
  return counter.Read();
}
