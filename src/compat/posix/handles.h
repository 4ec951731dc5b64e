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

#include <stdint.h>

#include <atomic>
#include <memory>

#include "compat/posix/types.h"

namespace compat {

// A kernel object with the Windows wait protocol. Its state lives in atomic
// words of the derived class; a wait that finds it unsatisfied sleeps on one
// futex word of the object, and a change that may satisfy a waiter makes a
// system call only when somebody is waiting. So a set, release or wait that
// meets no other thread is a few atomic operations and no lock.
//
// The protocol (no lost wake-ups): a waiter counts itself in, reads the wake
// sequence, tries to acquire, and sleeps only while the sequence is still
// the one it read. A thread that changes the state afterwards sees the waiter
// counted and steps the sequence before waking, so the sleep either does not
// begin or is woken. Every step is sequentially consistent.
class CKernelObject : public std::enable_shared_from_this<CKernelObject> {
 public:
  // What an object is, so a look-up for one kind needs no dynamic cast.
  enum EKind { kEvent, kSemaphore, kMutex, kThread };

  explicit CKernelObject(EKind eKind) : m_eKind(eKind) {}
  CKernelObject(const CKernelObject&) = delete;
  CKernelObject& operator=(const CKernelObject&) = delete;
  virtual ~CKernelObject() = default;

  EKind Kind() const { return m_eKind; }

  // WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT; dwMilliseconds 0 polls,
  // INFINITE waits without limit, anything else on the monotonic clock.
  virtual DWORD Wait(DWORD dwMilliseconds);

 protected:
  // Returns true and the wait's result in *pdwResult when the wait is
  // satisfied right now (and takes what it consumes: an auto-reset signal,
  // a semaphore unit, mutex ownership). Called from any thread at once.
  virtual bool TryAcquire(DWORD* pdwResult) = 0;

  // After a change of state that may satisfy waiters: wakes up to nWake of
  // them (a waiter that then finds nothing to take waits again). Nothing
  // but one atomic load when nobody waits.
  void WakeWaiters(int nWake);

 private:
  const EKind m_eKind;
  std::atomic<uint32_t> m_uWaiters{0};  // threads inside the slow path of Wait
  std::atomic<uint32_t> m_uWakeSeq{0};  // the futex word the waiters sleep on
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
  std::shared_ptr<CKernelObject> sp = HandleLookup(hHandle);
  if (!sp) return nullptr;
  if (sp->Kind() != T::kKind) {
    SetInvalidHandleError();
    return nullptr;
  }
  return std::static_pointer_cast<T>(std::move(sp));
}

}  // namespace compat
