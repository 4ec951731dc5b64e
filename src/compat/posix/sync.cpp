// Events, semaphores and mutexes as kernel objects, plus the clock calls.
#include "compat/posix/sync.h"

#include <chrono>
#include <new>
#include <thread>
#include <vector>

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

  void Set() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSignalled = true;
    // An auto-reset event lets exactly one waiter through.
    if (m_bManualReset)
      m_cv.notify_all();
    else
      m_cv.notify_one();
  }

  void Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSignalled = false;
  }

 protected:
  bool TryAcquireLocked(DWORD* pdwResult) override {
    if (!m_bSignalled) return false;
    if (!m_bManualReset) m_bSignalled = false;
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  const bool m_bManualReset;
  bool m_bSignalled;  // guarded by m_mutex
};

class CSemaphoreObject : public CKernelObject {
 public:
  CSemaphoreObject(LONG lInitial, LONG lMaximum) : m_lCount(lInitial), m_lMaximum(lMaximum) {}

  // ERROR_SUCCESS, or the error; the count is unchanged on failure.
  DWORD Release(LONG lReleaseCount, LONG* plPrevious) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (static_cast<int64_t>(m_lCount) + lReleaseCount > m_lMaximum) return ERROR_TOO_MANY_POSTS;
    if (plPrevious) *plPrevious = m_lCount;
    m_lCount += lReleaseCount;
    if (lReleaseCount == 1)
      m_cv.notify_one();
    else
      m_cv.notify_all();
    return ERROR_SUCCESS;
  }

 protected:
  bool TryAcquireLocked(DWORD* pdwResult) override {
    if (m_lCount <= 0) return false;
    --m_lCount;
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  LONG m_lCount;  // guarded by m_mutex
  const LONG m_lMaximum;
};

class CMutexObject;

// The mutexes the current thread owns; its destructor abandons them when the
// thread ends, whoever started the thread.
struct OwnedMutexes {
  std::vector<std::shared_ptr<CMutexObject>> vecOwned;
  ~OwnedMutexes();
  void AbandonAll();
};
thread_local OwnedMutexes t_owned;

class CMutexObject : public CKernelObject {
 public:
  CMutexObject() = default;

  // Makes the calling thread the owner of a fresh mutex.
  bool TakeInitialOwnership() {
    std::lock_guard<std::mutex> guard(m_mutex);
    DWORD dwUnused = 0;
    return TryAcquireLocked(&dwUnused);
  }

  // ERROR_SUCCESS, or ERROR_NOT_OWNER when the caller does not own it.
  DWORD Release() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_dwOwner != GetCurrentThreadId() || m_nRecursion == 0) return ERROR_NOT_OWNER;
    if (--m_nRecursion > 0) return ERROR_SUCCESS;
    m_dwOwner = 0;
    ForgetLocked();
    m_cv.notify_one();
    return ERROR_SUCCESS;
  }

  // The ending owner thread lets go of the mutex without releasing it.
  void Abandon(DWORD dwThreadId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_dwOwner != dwThreadId) return;
    m_dwOwner = 0;
    m_nRecursion = 0;
    m_bAbandoned = true;
    m_cv.notify_one();
  }

 protected:
  bool TryAcquireLocked(DWORD* pdwResult) override {
    DWORD dwSelf = GetCurrentThreadId();
    if (m_dwOwner == dwSelf) {
      ++m_nRecursion;
      *pdwResult = WAIT_OBJECT_0;
      return true;
    }
    if (m_dwOwner != 0) return false;
    // Record first: a thread that cannot be recorded must not own the mutex,
    // or its end would leave the mutex owned forever.
    try {
      t_owned.vecOwned.push_back(std::static_pointer_cast<CMutexObject>(shared_from_this()));
    } catch (const std::bad_alloc&) {
      return false;
    }
    m_dwOwner = dwSelf;
    m_nRecursion = 1;
    *pdwResult = m_bAbandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    m_bAbandoned = false;
    return true;
  }

 private:
  // Drops this mutex from the calling thread's record.
  void ForgetLocked() {
    auto& vec = t_owned.vecOwned;
    for (auto it = vec.begin(); it != vec.end(); ++it) {
      if (it->get() == this) {
        vec.erase(it);
        return;
      }
    }
  }

  DWORD m_dwOwner = 0;  // guarded by m_mutex; 0 = free
  int m_nRecursion = 0;
  bool m_bAbandoned = false;
};

void OwnedMutexes::AbandonAll() {
  DWORD dwSelf = GetCurrentThreadId();
  // Move out first: Abandon does not touch the record, but the list must be
  // empty afterwards either way.
  std::vector<std::shared_ptr<CMutexObject>> vec;
  vec.swap(vecOwned);
  for (auto& sp : vec) sp->Abandon(dwSelf);
}

OwnedMutexes::~OwnedMutexes() { AbandonAll(); }

BOOL FailWith(DWORD dwError) {
  SetLastError(dwError);
  return FALSE;
}

}  // namespace

void AbandonOwnedMutexes() { t_owned.AbandonAll(); }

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
    if (bInitialOwner && !sp->TakeInitialOwnership()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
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
