// CMutex, CMutexLock and CCondVar: std::mutex and std::condition_variable
// with the thread-safety annotations, so that clang checks every member
// marked GUARDED_BY against the locks held where it is used. Header-only and
// free of the rest of genlib: the platform layer, the stand-ins and vexahost
// take their locks from here as well.
//
// A wait names the mutex it holds (cv.Wait(m_mutex)), so the analysis checks
// that it is held. Waits are written as loops in the function that holds the
// lock (while (!bReady) cv.Wait(m_mutex);), where the analysis sees it; a
// predicate passed to the standard wait would be a separate function that it
// cannot follow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "genlib/ThreadAnnotations.h"

namespace GenLib {

class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class CCondVar;
  std::mutex m_mutex;
};

// Holds the mutex from construction to destruction; Unlock and Lock let a
// scope step out of it for a while (a callback, a blocking call).
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~CMutexLock() RELEASE() {
    if (m_bHeld) m_mutex.Unlock();
  }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  void Unlock() RELEASE() {
    m_mutex.Unlock();
    m_bHeld = false;
  }
  void Lock() ACQUIRE() {
    m_mutex.Lock();
    m_bHeld = true;
  }

 private:
  CMutex& m_mutex;
  bool m_bHeld = true;
};

class CCondVar {
 public:
  CCondVar() = default;
  CCondVar(const CCondVar&) = delete;
  CCondVar& operator=(const CCondVar&) = delete;

  // Each wait releases mutex while it sleeps and holds it again on return;
  // it may return without a signal, so callers test their condition. Every
  // wait on one condition variable names the same mutex.
  void Wait(CMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    m_cv.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  template <class TClock, class TDuration>
  bool WaitUntil(CMutex& mutex, const std::chrono::time_point<TClock, TDuration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    const bool bInTime = m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return bInTime;
  }
  void Signal() { m_cv.notify_one(); }
  void SignalAll() { m_cv.notify_all(); }

 private:
  std::condition_variable m_cv;
};

}  // namespace GenLib
