// Events, semaphores and mutexes as kernel objects, plus the clock calls.
#include "compat/posix/sync.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "compat/posix/errors.h"
#include "compat/posix/handles.h"
#include "compat/posix/seams.h"
#include "compat/posix/thread.h"

namespace compat {
namespace {

// One word: 1 while signalled. Setting a signalled event changes nothing.
class CEventObject : public CKernelObject {
 public:
  static constexpr EKind kKind = kEvent;

  CEventObject(bool bManualReset, bool bSignalled)
      : CKernelObject(kKind), m_bManualReset(bManualReset), m_uSignalled(bSignalled ? 1 : 0) {}

  void Set() {
    if (m_uSignalled.exchange(1) != 0) return;
    // An auto-reset event lets exactly one waiter through.
    WakeWaiters(m_bManualReset ? INT_MAX : 1);
  }

  void Reset() { m_uSignalled.store(0); }

 protected:
  bool TryAcquire(DWORD* pdwResult) override {
    if (m_bManualReset) {
      if (m_uSignalled.load() == 0) return false;
    } else {
      uint32_t uExpected = 1;
      if (!m_uSignalled.compare_exchange_strong(uExpected, 0)) return false;
    }
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  const bool m_bManualReset;
  std::atomic<uint32_t> m_uSignalled;
};

// One word: the count.
class CSemaphoreObject : public CKernelObject {
 public:
  static constexpr EKind kKind = kSemaphore;

  CSemaphoreObject(LONG lInitial, LONG lMaximum)
      : CKernelObject(kKind), m_lCount(lInitial), m_lMaximum(lMaximum) {}

  // ERROR_SUCCESS, or the error; the count is unchanged on failure.
  DWORD Release(LONG lReleaseCount, LONG* plPrevious) {
    LONG lCount = m_lCount.load();
    do {
      if (static_cast<int64_t>(lCount) + lReleaseCount > m_lMaximum) return ERROR_TOO_MANY_POSTS;
    } while (!m_lCount.compare_exchange_weak(lCount, lCount + lReleaseCount));
    if (plPrevious) *plPrevious = lCount;
    WakeWaiters(lReleaseCount);
    return ERROR_SUCCESS;
  }

 protected:
  bool TryAcquire(DWORD* pdwResult) override {
    LONG lCount = m_lCount.load();
    do {
      if (lCount <= 0) return false;
    } while (!m_lCount.compare_exchange_weak(lCount, lCount - 1));
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  std::atomic<LONG> m_lCount;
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

// The owner's thread id in one word (0 = free). Recursion, the abandoned
// flag and the owned-list links are touched only by the owner, or by the
// next owner after it has taken the word over.
class CMutexObject : public CKernelObject {
 public:
  static constexpr EKind kKind = kMutex;

  CMutexObject() : CKernelObject(kKind) {}

  // Makes the calling thread the owner of a fresh mutex.
  void TakeInitialOwnership() {
    DWORD dwUnused = 0;
    TryAcquire(&dwUnused);
  }

  // ERROR_SUCCESS, or ERROR_NOT_OWNER when the caller does not own it.
  DWORD Release() {
    if (m_dwOwner.load() != GetCurrentThreadId() || m_nRecursion == 0) return ERROR_NOT_OWNER;
    if (--m_nRecursion > 0) return ERROR_SUCCESS;
    // Dropped after the wake-up, which still uses the object.
    std::shared_ptr<CMutexObject> spSelf = LetGo();
    WakeWaiters(1);
    return ERROR_SUCCESS;
  }

  // The owner thread, ending, lets go of the mutex without releasing it.
  // Called by the owner only; unlinks the mutex from the owner's list.
  void AbandonByOwner() {
    m_bAbandoned = true;
    std::shared_ptr<CMutexObject> spSelf = LetGo();
    WakeWaiters(1);
  }

 protected:
  bool TryAcquire(DWORD* pdwResult) override {
    const DWORD dwSelf = GetCurrentThreadId();
    DWORD dwOwner = 0;
    if (!m_dwOwner.compare_exchange_strong(dwOwner, dwSelf)) {
      if (dwOwner != dwSelf) return false;
      ++m_nRecursion;
      *pdwResult = WAIT_OBJECT_0;
      return true;
    }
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
  // Unlinks the mutex from the calling (owner) thread's list and frees it;
  // the caller wakes one waiter. Returns the self reference for the caller
  // to drop after that.
  std::shared_ptr<CMutexObject> LetGo() {
    m_nRecursion = 0;
    if (m_pPrevOwned)
      m_pPrevOwned->m_pNextOwned = m_pNextOwned;
    else
      t_pOwnedHead = m_pNextOwned;
    if (m_pNextOwned) m_pNextOwned->m_pPrevOwned = m_pPrevOwned;
    m_pPrevOwned = m_pNextOwned = nullptr;
    if (!t_pOwnedHead) ExitHook().Arm(false);
    std::shared_ptr<CMutexObject> spSelf = std::move(m_spSelfWhileOwned);
    // Last: from here on another thread may take the mutex over.
    m_dwOwner.store(0);
    return spSelf;
  }

  std::atomic<DWORD> m_dwOwner{0};  // 0 = free
  // The owner's; handed to the next owner through m_dwOwner.
  int m_nRecursion = 0;
  bool m_bAbandoned = false;
  std::shared_ptr<CMutexObject> m_spSelfWhileOwned;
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
