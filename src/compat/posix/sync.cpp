// Events, semaphores and mutexes as kernel objects, plus the clock calls.
#include "compat/posix/sync.h"

#include <pthread.h>

#include <chrono>
#include <new>
#include <thread>

#include "compat/posix/errors.h"
#include "compat/posix/handles.h"
#include "compat/posix/seams.h"
#include "compat/posix/thread.h"

namespace compat {
namespace {

class CEventObject : public CKernelObject {
 public:
  CEventObject(bool bManualReset, bool bSignalled)
      : m_bManualReset(bManualReset), m_bSignalled(bSignalled) {}

  // The waiters are woken after the lock is left: woken inside it, a
  // waiter would run only to block again on the lock it needs.
  void Set() {
    {
      GenLib::CMutexLock guard(m_mutex);
      m_bSignalled = true;
    }
    // An auto-reset event lets exactly one waiter through.
    if (m_bManualReset)
      m_cv.SignalAll();
    else
      m_cv.Signal();
  }

  void Reset() {
    GenLib::CMutexLock guard(m_mutex);
    m_bSignalled = false;
  }

 protected:
  bool TryAcquireLocked(DWORD* pdwResult) override REQUIRES(m_mutex) {
    if (!m_bSignalled) return false;
    if (!m_bManualReset) m_bSignalled = false;
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  const bool m_bManualReset;
  bool m_bSignalled GUARDED_BY(m_mutex);
};

class CSemaphoreObject : public CKernelObject {
 public:
  CSemaphoreObject(LONG lInitial, LONG lMaximum) : m_lCount(lInitial), m_lMaximum(lMaximum) {}

  // ERROR_SUCCESS, or the error; the count is unchanged on failure.
  // Wakes after leaving the lock, as events do.
  DWORD Release(LONG lReleaseCount, LONG* plPrevious) {
    {
      GenLib::CMutexLock guard(m_mutex);
      if (static_cast<int64_t>(m_lCount) + lReleaseCount > m_lMaximum) return ERROR_TOO_MANY_POSTS;
      if (plPrevious) *plPrevious = m_lCount;
      m_lCount += lReleaseCount;
    }
    if (lReleaseCount == 1)
      m_cv.Signal();
    else
      m_cv.SignalAll();
    return ERROR_SUCCESS;
  }

 protected:
  bool TryAcquireLocked(DWORD* pdwResult) override REQUIRES(m_mutex) {
    if (m_lCount <= 0) return false;
    --m_lCount;
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  LONG m_lCount GUARDED_BY(m_mutex);
  const LONG m_lMaximum;
};

class CMutexObject;

// The mutexes the calling thread owns, linked through the mutexes themselves
// (a mutex has at most one owner). Trivially destructible on purpose: a
// thread_local with a destructor would pin the module in memory for as long
// as any host thread that once took a mutex lives.
thread_local CMutexObject* t_pOwnedHead = nullptr;

// Runs AbandonOwnedMutexes when a thread of any origin ends while it owns a
// mutex. The key holds a value only while the thread's list is not empty, so
// other threads never call into the module at their end; the key is deleted
// when the module is unloaded.
class CThreadExitHook {
 public:
  CThreadExitHook() : m_bValid(pthread_key_create(&m_key, &CThreadExitHook::OnThreadExit) == 0) {}
  ~CThreadExitHook() {
    if (m_bValid) pthread_key_delete(m_key);
  }
  CThreadExitHook(const CThreadExitHook&) = delete;
  CThreadExitHook& operator=(const CThreadExitHook&) = delete;

  void Arm(bool bArmed) {
    if (m_bValid) pthread_setspecific(m_key, bArmed ? this : nullptr);
  }

 private:
  static void OnThreadExit(void*) { AbandonOwnedMutexes(); }

  pthread_key_t m_key;
  const bool m_bValid;
};

CThreadExitHook& ExitHook() {
  static CThreadExitHook s_hook;
  return s_hook;
}

class CMutexObject : public CKernelObject {
 public:
  CMutexObject() = default;

  // Makes the calling thread the owner of a fresh mutex.
  void TakeInitialOwnership() {
    GenLib::CMutexLock guard(m_mutex);
    DWORD dwUnused = 0;
    TryAcquireLocked(&dwUnused);
  }

  // ERROR_SUCCESS, or ERROR_NOT_OWNER when the caller does not own it.
  DWORD Release() {
    std::shared_ptr<CMutexObject> spSelf;  // dropped after the lock is left
    {
      GenLib::CMutexLock guard(m_mutex);
      if (m_dwOwner != GetCurrentThreadId() || m_nRecursion == 0) return ERROR_NOT_OWNER;
      if (--m_nRecursion > 0) return ERROR_SUCCESS;
      spSelf = LetGoLocked();
    }
    // Outside the lock (as events do), while spSelf still keeps the object.
    m_cv.Signal();
    return ERROR_SUCCESS;
  }

  // The owner thread, ending, lets go of the mutex without releasing it.
  // Called by the owner only; unlinks the mutex from the owner's list.
  void AbandonByOwner() {
    std::shared_ptr<CMutexObject> spSelf;
    {
      GenLib::CMutexLock guard(m_mutex);
      m_bAbandoned = true;
      spSelf = LetGoLocked();
    }
    m_cv.Signal();
  }

 protected:
  bool TryAcquireLocked(DWORD* pdwResult) override REQUIRES(m_mutex) {
    DWORD dwSelf = GetCurrentThreadId();
    if (m_dwOwner == dwSelf) {
      ++m_nRecursion;
      *pdwResult = WAIT_OBJECT_0;
      return true;
    }
    if (m_dwOwner != 0) return false;
    m_dwOwner = dwSelf;
    m_nRecursion = 1;
    *pdwResult = m_bAbandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    m_bAbandoned = false;
    // Owned, the mutex stays alive even when its handle is closed.
    m_spSelfWhileOwned = std::static_pointer_cast<CMutexObject>(shared_from_this());
    m_pPrevOwned = nullptr;
    m_pNextOwned = t_pOwnedHead;
    if (m_pNextOwned) m_pNextOwned->m_pPrevOwned = this;
    t_pOwnedHead = this;
    if (!m_pNextOwned) ExitHook().Arm(true);
    return true;
  }

 private:
  // Frees the mutex and unlinks it from the calling (owner) thread's list;
  // the caller wakes one waiter once it has left the lock. Returns the self
  // reference for the caller to drop after that.
  std::shared_ptr<CMutexObject> LetGoLocked() REQUIRES(m_mutex) {
    m_dwOwner = 0;
    m_nRecursion = 0;
    if (m_pPrevOwned)
      m_pPrevOwned->m_pNextOwned = m_pNextOwned;
    else
      t_pOwnedHead = m_pNextOwned;
    if (m_pNextOwned) m_pNextOwned->m_pPrevOwned = m_pPrevOwned;
    m_pPrevOwned = m_pNextOwned = nullptr;
    if (!t_pOwnedHead) ExitHook().Arm(false);
    return std::move(m_spSelfWhileOwned);
  }

  DWORD m_dwOwner GUARDED_BY(m_mutex) = 0;  // 0 = free
  int m_nRecursion GUARDED_BY(m_mutex) = 0;
  bool m_bAbandoned GUARDED_BY(m_mutex) = false;
  std::shared_ptr<CMutexObject> m_spSelfWhileOwned GUARDED_BY(m_mutex);
  // Links of the owner thread's list; touched only by the owner thread.
  CMutexObject* m_pPrevOwned = nullptr;
  CMutexObject* m_pNextOwned = nullptr;
};

BOOL FailWith(DWORD dwError) {
  SetLastError(dwError);
  return FALSE;
}

}  // namespace

void AbandonOwnedMutexes() {
  while (t_pOwnedHead) t_pOwnedHead->AbandonByOwner();
}

}  // namespace compat

using compat::CEventObject;
using compat::CMutexObject;
using compat::CSemaphoreObject;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES pAttrs, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR pwszName) {
  if (CompatSeamHit(kSeamCreateEvent)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    auto sp = std::make_shared<CEventObject>(bManualReset != FALSE, bInitialState != FALSE);
    return compat::HandleInsert(sp);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE hEvent) {
  auto sp = compat::HandleLookupAs<CEventObject>(hEvent);
  if (!sp) return FALSE;
  sp->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto sp = compat::HandleLookupAs<CEventObject>(hEvent);
  if (!sp) return FALSE;
  sp->Reset();
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES pAttrs, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR pwszName) {
  if (CompatSeamHit(kSeamCreateSemaphore)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto sp = std::make_shared<CSemaphoreObject>(lInitialCount, lMaximumCount);
    return compat::HandleInsert(sp);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* plPreviousCount) {
  auto sp = compat::HandleLookupAs<CSemaphoreObject>(hSemaphore);
  if (!sp) return FALSE;
  if (lReleaseCount <= 0) return compat::FailWith(ERROR_INVALID_PARAMETER);
  DWORD dwError = sp->Release(lReleaseCount, plPreviousCount);
  if (dwError != ERROR_SUCCESS) return compat::FailWith(dwError);
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES pAttrs, BOOL bInitialOwner, LPCWSTR pwszName) {
  if (CompatSeamHit(kSeamCreateMutex)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    auto sp = std::make_shared<CMutexObject>();
    if (bInitialOwner) sp->TakeInitialOwnership();
    HANDLE h = compat::HandleInsert(sp);
    if (!h && bInitialOwner) sp->Release();
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto sp = compat::HandleLookupAs<CMutexObject>(hMutex);
  if (!sp) return FALSE;
  DWORD dwError = sp->Release();
  if (dwError != ERROR_SUCCESS) return compat::FailWith(dwError);
  return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

ULONGLONG GetTickCount64(void) {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }
