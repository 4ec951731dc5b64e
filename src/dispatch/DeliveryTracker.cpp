#include "dispatch/DeliveryTracker.h"

namespace {
// The subscriber whose callback the current thread is running, if any.
thread_local ISubscribeCallback* t_pInCallback = nullptr;
}  // namespace

CDeliveryTracker& CDeliveryTracker::Instance() {
  // Constructed on first use, so it exists before any dispatcher thread runs.
  static CDeliveryTracker s_tracker;
  return s_tracker;
}

void CDeliveryTracker::Accepted(ISubscribeCallback* pSubscriber) {
  if (pSubscriber == nullptr) return;
  CDeliveryTracker& self = Instance();
  GenLib::TGenLockGuard<GenLib::CGenLock> guard(self.m_lock);
  Entry& entry = self.m_mapEntries[pSubscriber];
  if (++entry.lCount == 1 && entry.hIdle != nullptr) ResetEvent(entry.hIdle);
}

void CDeliveryTracker::Finished(ISubscribeCallback* pSubscriber) {
  if (pSubscriber == nullptr) return;
  CDeliveryTracker& self = Instance();
  GenLib::TGenLockGuard<GenLib::CGenLock> guard(self.m_lock);
  auto it = self.m_mapEntries.find(pSubscriber);
  if (it == self.m_mapEntries.end() || it->second.lCount == 0) return;
  Entry& entry = it->second;
  if (--entry.lCount == 0 && entry.hIdle != nullptr) SetEvent(entry.hIdle);
}

LONG CDeliveryTracker::GetPendingDeliveries(ISubscribeCallback* pSubscriber) {
  CDeliveryTracker& self = Instance();
  GenLib::TGenLockGuard<GenLib::CGenLock> guard(self.m_lock);
  auto it = self.m_mapEntries.find(pSubscriber);
  return it == self.m_mapEntries.end() ? 0 : it->second.lCount;
}

void CDeliveryTracker::WaitForDeliveries(ISubscribeCallback* pSubscriber) {
  if (pSubscriber == nullptr || t_pInCallback == pSubscriber) return;
  CDeliveryTracker& self = Instance();
  bool bCounted = false;  // this thread is one of the entry's waiters
  for (;;) {
    HANDLE hWait = nullptr;
    {
      GenLib::TGenLockGuard<GenLib::CGenLock> guard(self.m_lock);
      auto it = self.m_mapEntries.find(pSubscriber);
      if (it == self.m_mapEntries.end()) return;
      Entry& entry = it->second;
      if (bCounted) --entry.lWaiters;
      if (entry.lCount == 0) {
        // The last waiter forgets the subscriber; its address may be reused.
        if (entry.lWaiters == 0) {
          if (entry.hIdle != nullptr) CloseHandle(entry.hIdle);
          self.m_mapEntries.erase(it);
        }
        return;
      }
      if (entry.hIdle == nullptr) entry.hIdle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      hWait = entry.hIdle;
      ++entry.lWaiters;
      bCounted = true;
    }
    // The event stays open while this thread is counted as a waiter. Without
    // an event (creation failed) look again in short steps.
    if (hWait != nullptr) {
      WaitForSingleObject(hWait, INFINITE);
    } else {
      Sleep(10);
    }
  }
}

CDeliveryTracker::CCallbackScope::CCallbackScope(ISubscribeCallback* pSubscriber)
    : m_pPrevious(t_pInCallback) {
  t_pInCallback = pSubscriber;
}

CDeliveryTracker::CCallbackScope::~CCallbackScope() { t_pInCallback = m_pPrevious; }
