// CGenLock: a re-entrant critical section, initialised by the constructor and
// deleted by the destructor. It is taken only through CLockGuard, which
// enters on construction and leaves on destruction, so every path out of a
// scope releases it.
#pragma once

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"
#include "genlib/ThreadAnnotations.h"

namespace GenLib {

class CAPABILITY("mutex") CGenLock : public CGenNonCopyable {
 public:
  CGenLock() { InitializeCriticalSection(&m_cs); }
  ~CGenLock() override { DeleteCriticalSection(&m_cs); }

  void Lock() ACQUIRE() { EnterCriticalSection(&m_cs); }
  void Unlock() RELEASE() { LeaveCriticalSection(&m_cs); }

 private:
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
