// CDeliveryTracker: how many deliveries the dispatcher holds or runs for each
// subscriber, process-wide, so that an object implementing ISubscribeCallback
// is freed only once no delivery can reach it any more.
//
// Why: a delivery that was handed to the dispatcher before its subscription
// was cancelled is still queued or running afterwards; without this count it
// would call a subscriber that its owner has already destroyed.
//
// Counting (dispatcher side, any thread): Accepted when Dispatch takes a
// record, Finished when the record's Callback has returned or the record is
// dropped (failed decode, retired subscriber, stop of the dispatcher). One
// short lock each.
//
// Retiring (the module's DestroyObject): Retire(pSubscriber, destroy, object)
// marks the subscriber as going away: Dispatch accepts no more records for it
// and the workers drop the ones they still hold instead of calling it. The
// object is destroyed (destroy(object)) once its count is 0, and its storage
// freed only after the tracker has forgotten it, so that an object made
// later at the same address is a new subscriber, not a retired one:
// - on a dispatcher thread (a callback destroys an endpoint, its own or
//   another), Retire never waits: it destroys at once when nothing is held or
//   running, else whoever finishes the last delivery destroys it;
// - on any other thread it waits until no delivery of the subscriber runs or
//   is held, then destroys it and returns.
// Records held for a retired subscriber are dropped as they come up, so a
// waiting Retire lasts until the dispatcher has reached them (the callbacks
// of other subscribers queued ahead), never for a callback of theirs.
//
// Waiting (subscriber side): WaitForDeliveries(pSubscriber) blocks the calling
// thread until the count of pSubscriber is 0, then forgets the subscriber.
// Pass the ISubscribeCallback pointer exactly as it was given to the
// subscription (for a class with ISubscribeCallback as a second base that is
// static_cast<ISubscribeCallback*>(this), not this). The caller must have
// cancelled the subscriptions first, so that the count can only go down, and
// must not hold a lock that the subscriber's callbacks take. Called from
// inside a callback of pSubscriber it returns at once. Never call it on the
// proxy's worker thread: a callback may be waiting for that thread.
#pragma once

#include <unordered_map>
#include <vector>

#include "compat/win32.h"
#include "dispatch/IVexaDispatch.h"
#include "genlib/GenLock.h"
#include "vexaep/vexaep.h"

class CDeliveryTracker : public GenLib::CGenNonCopyable {
 public:
  // Ends the object's life (its destructor runs, the storage stays) and
  // returns the storage, which the tracker frees with ::operator delete once
  // the subscriber is forgotten; null when there is nothing to free.
  typedef void* (*PFN_DESTROY)(void* pObject);

  // A record for pSubscriber enters the dispatcher: counted, true; false (not
  // counted) when the subscriber is retired. Null is ignored (true).
  static bool Accepted(ISubscribeCallback* pSubscriber);
  // A record for pSubscriber left it: its callback returned or it was dropped.
  // The last one of a retired subscriber destroys it, unless bMayDestroy is
  // false (a thread that must not run endpoint code now); that destruction is
  // then left to the next dispatcher worker that looks (RunDueDestroys).
  static void Finished(ISubscribeCallback* pSubscriber, bool bMayDestroy = true);
  // Whether records of pSubscriber may still be handed to it.
  static bool IsRetired(ISubscribeCallback* pSubscriber);

  // See above. pfnDestroy(pObject) runs exactly once, on this thread or on a
  // dispatcher thread. A null subscriber destroys at once.
  static void Retire(ISubscribeCallback* pSubscriber, PFN_DESTROY pfnDestroy, void* pObject);
  // Runs destructions that came due on a thread that could not run them.
  static void RunDueDestroys();

  // Blocks until no delivery for pSubscriber is held or running; see above.
  static void WaitForDeliveries(ISubscribeCallback* pSubscriber);
  // Deliveries of pSubscriber held or running right now.
  static LONG GetPendingDeliveries(ISubscribeCallback* pSubscriber);

  // Whether the calling thread is one of the dispatcher's threads.
  static bool IsDispatcherThread();
  // Whether the subscription of the callback this thread runs has been
  // cancelled meanwhile (false outside callbacks and for records without one).
  // A subscriber that cancels under a lock asks under the same lock.
  static bool IsCurrentSubscriptionEnded();

  // Marks the calling thread as a dispatcher thread for the scope's lifetime.
  class CDispatcherThreadScope : public GenLib::CGenNonCopyable {
   public:
    CDispatcherThreadScope();
    ~CDispatcherThreadScope() override;
  };

  // Marks the calling thread as running a callback of pSubscriber for the
  // lifetime of the scope (the dispatcher's workers, around each Callback).
  class CCallbackScope : public GenLib::CGenNonCopyable {
   public:
    explicit CCallbackScope(ISubscribeCallback* pSubscriber,
                            const _VEXA_SUBSCRIPTION* pSubscription = nullptr);
    ~CCallbackScope() override;

   private:
    ISubscribeCallback* m_pPrevious;
    const _VEXA_SUBSCRIPTION* m_pPreviousSubscription;
  };

 private:
  struct Entry {
    LONG lCount = 0;         // records held or running
    LONG lWaiters = 0;       // threads inside a wait for this entry
    HANDLE hIdle = nullptr;  // manual-reset, set while lCount is 0; lives while lWaiters > 0
    bool bRetired = false;   // no record is accepted or called any more
    PFN_DESTROY pfnDestroy = nullptr;  // a retirement waiting for lCount 0
    void* pObject = nullptr;
  };
  typedef std::unordered_map<ISubscribeCallback*, Entry> TEntryMap;

  CDeliveryTracker() = default;
  static CDeliveryTracker& Instance();

  // Waits until the count of pSubscriber is 0. Forgets a subscriber that is
  // not retired once the last waiter leaves.
  void WaitUntilIdle(ISubscribeCallback* pSubscriber);
  // Runs a retired subscriber's destruction, forgets it, then frees its storage.
  void Destroy(ISubscribeCallback* pSubscriber, PFN_DESTROY pfnDestroy, void* pObject);
  // Forgets a retired subscriber after its destruction (or keeps the entry,
  // no longer retired, for the waiters still in it).
  void Forget(ISubscribeCallback* pSubscriber);

  GenLib::CGenLock m_lock;
  TEntryMap m_mapEntries GUARDED_BY(m_lock);
  // Retired subscribers whose count reached 0 where they could not be destroyed.
  std::vector<ISubscribeCallback*> m_vecDue GUARDED_BY(m_lock);
};
