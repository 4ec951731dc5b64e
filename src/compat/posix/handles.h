// Internal to the platform layer: the process-wide handle table and the
// waitable kernel object every HANDLE names.
//
// A HANDLE is a number looked up in the table, never a pointer: a null,
// unknown or closed handle is found missing and the caller fails with
// ERROR_INVALID_HANDLE. Values grow monotonically and are never reused while
// the process lives. Objects are shared: a lookup hands out a reference, so a
// thread waiting on an object keeps it alive while another closes the handle.
// All functions may be called from any thread.
#pragma once

#include <memory>

#include "compat/posix/types.h"
#include "genlib/Mutex.h"

namespace compat {

// A kernel object with the Windows wait protocol. Derived classes say, with
// m_mutex held, whether a wait is satisfied right now, taking what it takes (an
// auto-reset signal, a semaphore unit, mutex ownership).
class CKernelObject : public std::enable_shared_from_this<CKernelObject> {
 public:
  CKernelObject() = default;
  CKernelObject(const CKernelObject&) = delete;
  CKernelObject& operator=(const CKernelObject&) = delete;
  virtual ~CKernelObject() = default;

  // WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT; dwMilliseconds 0 polls,
  // INFINITE waits without limit, anything else on the monotonic clock.
  virtual DWORD Wait(DWORD dwMilliseconds);

 protected:
  // Returns true and the wait's result in *pdwResult when the wait is
  // satisfied (and takes what it consumes).
  virtual bool TryAcquireLocked(DWORD* pdwResult) REQUIRES(m_mutex) = 0;

  GenLib::CMutex m_mutex;
  GenLib::CCondVar m_cv;
};

// Enters the object; returns null (last error ERROR_NOT_ENOUGH_MEMORY) when
// the table cannot grow.
HANDLE HandleInsert(const std::shared_ptr<CKernelObject>& spObject);

// The object behind the handle, or null with last error ERROR_INVALID_HANDLE.
std::shared_ptr<CKernelObject> HandleLookup(HANDLE hHandle);

// The object when it is a T, else null with last error ERROR_INVALID_HANDLE.
template <typename T>
std::shared_ptr<T> HandleLookupAs(HANDLE hHandle);

// Removes the entry and returns the object (null, with ERROR_INVALID_HANDLE,
// when there was none). The object lives on while others hold it.
std::shared_ptr<CKernelObject> HandleRemove(HANDLE hHandle);

void SetInvalidHandleError();

// Abandons every mutex the calling thread owns (the next wait on each gets
// WAIT_ABANDONED). Runs when a thread ends, for threads of any origin.
void AbandonOwnedMutexes();

template <typename T>
std::shared_ptr<T> HandleLookupAs(HANDLE hHandle) {
  std::shared_ptr<T> spT = std::dynamic_pointer_cast<T>(HandleLookup(hHandle));
  if (!spT) SetInvalidHandleError();
  return spT;
}

}  // namespace compat
