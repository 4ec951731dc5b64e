#include "dispatch/DeliveryTracker.h"

#include <atomic>
#include <new>

namespace {
// The subscriber whose callback the current thread is running, if any, and
// the subscription of that record.
thread_local ISubscribeCallback* t_pInCallback = nullptr;
thread_local const _VEXA_SUBSCRIPTION* t_pInSubscription = nullptr;
// Set on the dispatcher's own threads.
thread_local bool t_bDispatcherThread = false;
// Entries in m_vecDue, and retired entries; read without the lock to keep
// the common path short.
std::atomic<int> g_nDue{0};
std::atomic<int> g_nRetired{0};
}  // namespace

CDeliveryTracker& CDeliveryTracker::Instance() {
  // Constructed on first use, so it exists before any dispatcher thread runs.
  static CDeliveryTracker s_tracker;
  return s_tracker;
}

bool CDeliveryTracker::Accepted(ISubscribeCallback* pSubscriber) {
  if (pSubscriber == nullptr) return true;
  CDeliveryTracker& self = Instance();
  GenLib::CLockGuard guard(self.m_lock);
  Entry& entry = self.m_mapEntries[pSubscriber];
  if (entry.bRetired) return false;
  if (++entry.lCount == 1 && entry.hIdle != nullptr) ResetEvent(entry.hIdle);
  return true;
}

void CDeliveryTracker::Finished(ISubscribeCallback* pSubscriber, bool bMayDestroy) {
  if (pSubscriber == nullptr) return;
  CDeliveryTracker& self = Instance();
  PFN_DESTROY pfnDestroy = nullptr;
  void* pObject = nullptr;
  {
    GenLib::CLockGuard guard(self.m_lock);
    auto it = self.m_mapEntries.find(pSubscriber);
    if (it == self.m_mapEntries.end() || it->second.lCount == 0) return;
    Entry& entry = it->second;
    if (--entry.lCount != 0) return;
    if (entry.hIdle != nullptr) SetEvent(entry.hIdle);
    if (entry.pfnDestroy != nullptr) {
      if (bMayDestroy) {
        // Taken here, so that it runs once; the entry stays retired until the
        // object is gone.
        pfnDestroy = entry.pfnDestroy;
        pObject = entry.pObject;
        entry.pfnDestroy = nullptr;
        entry.pObject = nullptr;
      } else {
        self.m_vecDue.push_back(pSubscriber);
        g_nDue.fetch_add(1);
      }
    }
  }
  if (pfnDestroy != nullptr) self.Destroy(pSubscriber, pfnDestroy, pObject);
}

bool CDeliveryTracker::IsRetired(ISubscribeCallback* pSubscriber) {
  // A record checked just before a retirement is like one that started a
  // moment earlier: its subscriber waits for it.
  if (pSubscriber == nullptr || g_nRetired.load() == 0) return false;
  CDeliveryTracker& self = Instance();
  GenLib::CLockGuard guard(self.m_lock);
  auto it = self.m_mapEntries.find(pSubscriber);
  return it != self.m_mapEntries.end() && it->second.bRetired;
}

void CDeliveryTracker::Retire(ISubscribeCallback* pSubscriber, PFN_DESTROY pfnDestroy,
                              void* pObject) {
  if (pfnDestroy == nullptr) return;
  if (pSubscriber == nullptr) {
    ::operator delete(pfnDestroy(pObject));
    return;
  }
  CDeliveryTracker& self = Instance();
  // A dispatcher thread never waits: the deliveries still held may sit behind
  // this very thread's work, and a callback of the subscriber may be this
  // thread's. Whoever finishes the last of them destroys the subscriber.
  const bool bWait = !IsDispatcherThread();
  {
    GenLib::CLockGuard guard(self.m_lock);
    Entry& entry = self.m_mapEntries[pSubscriber];
    if (!entry.bRetired) g_nRetired.fetch_add(1);
    entry.bRetired = true;
    if (!bWait && entry.lCount != 0) {
      entry.pfnDestroy = pfnDestroy;
      entry.pObject = pObject;
      return;
    }
  }
  if (bWait) self.WaitUntilIdle(pSubscriber);
  self.Destroy(pSubscriber, pfnDestroy, pObject);
}

void CDeliveryTracker::RunDueDestroys() {
  if (g_nDue.load() == 0) return;
  CDeliveryTracker& self = Instance();
  for (;;) {
    ISubscribeCallback* pSubscriber = nullptr;
    PFN_DESTROY pfnDestroy = nullptr;
    void* pObject = nullptr;
    {
      GenLib::CLockGuard guard(self.m_lock);
      if (self.m_vecDue.empty()) return;
      pSubscriber = self.m_vecDue.back();
      self.m_vecDue.pop_back();
      g_nDue.fetch_sub(1);
      auto it = self.m_mapEntries.find(pSubscriber);
      if (it == self.m_mapEntries.end() || it->second.lCount != 0) continue;
      pfnDestroy = it->second.pfnDestroy;
      pObject = it->second.pObject;
      it->second.pfnDestroy = nullptr;
      it->second.pObject = nullptr;
    }
    if (pfnDestroy != nullptr) self.Destroy(pSubscriber, pfnDestroy, pObject);
  }
}

void CDeliveryTracker::Destroy(ISubscribeCallback* pSubscriber, PFN_DESTROY pfnDestroy,
                               void* pObject) {
  // Still retired while the destructor runs: it may end subscriptions whose
  // deliveries arrive meanwhile. Forgotten before the storage is free, since
  // from then on the address may belong to a new subscriber.
  void* pStorage = pfnDestroy(pObject);
  Forget(pSubscriber);
  ::operator delete(pStorage);
}

void CDeliveryTracker::Forget(ISubscribeCallback* pSubscriber) {
  GenLib::CLockGuard guard(m_lock);
  auto it = m_mapEntries.find(pSubscriber);
  if (it == m_mapEntries.end()) return;
  Entry& entry = it->second;
  // The address may be reused from now on.
  if (entry.bRetired) g_nRetired.fetch_sub(1);
  entry.bRetired = false;
  if (entry.lWaiters == 0 && entry.lCount == 0) {
    if (entry.hIdle != nullptr) CloseHandle(entry.hIdle);
    m_mapEntries.erase(it);
  }
}

LONG CDeliveryTracker::GetPendingDeliveries(ISubscribeCallback* pSubscriber) {
  CDeliveryTracker& self = Instance();
  GenLib::CLockGuard guard(self.m_lock);
  auto it = self.m_mapEntries.find(pSubscriber);
  return it == self.m_mapEntries.end() ? 0 : it->second.lCount;
}

void CDeliveryTracker::WaitForDeliveries(ISubscribeCallback* pSubscriber) {
  if (pSubscriber == nullptr || t_pInCallback == pSubscriber) return;
  Instance().WaitUntilIdle(pSubscriber);
}

void CDeliveryTracker::WaitUntilIdle(ISubscribeCallback* pSubscriber) {
  bool bCounted = false;  // this thread is one of the entry's waiters
  for (;;) {
    HANDLE hWait = nullptr;
    {
      GenLib::CLockGuard guard(m_lock);
      auto it = m_mapEntries.find(pSubscriber);
      if (it == m_mapEntries.end()) return;
      Entry& entry = it->second;
      if (bCounted) --entry.lWaiters;
      if (entry.lCount == 0) {
        // The last waiter forgets the subscriber; its address may be reused.
        // A retired one stays until it has been destroyed.
        if (entry.lWaiters == 0 && !entry.bRetired) {
          if (entry.hIdle != nullptr) CloseHandle(entry.hIdle);
          m_mapEntries.erase(it);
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

bool CDeliveryTracker::IsDispatcherThread() { return t_bDispatcherThread; }

bool CDeliveryTracker::IsCurrentSubscriptionEnded() {
  return t_pInSubscription != nullptr && t_pInSubscription->bEnded.load();
}

CDeliveryTracker::CDispatcherThreadScope::CDispatcherThreadScope() { t_bDispatcherThread = true; }

CDeliveryTracker::CDispatcherThreadScope::~CDispatcherThreadScope() { t_bDispatcherThread = false; }

CDeliveryTracker::CCallbackScope::CCallbackScope(ISubscribeCallback* pSubscriber,
                                                 const _VEXA_SUBSCRIPTION* pSubscription)
    : m_pPrevious(t_pInCallback), m_pPreviousSubscription(t_pInSubscription) {
  t_pInCallback = pSubscriber;
  t_pInSubscription = pSubscription;
}

CDeliveryTracker::CCallbackScope::~CCallbackScope() {
  t_pInCallback = m_pPrevious;
  t_pInSubscription = m_pPreviousSubscription;
}
