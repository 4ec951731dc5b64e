// CDeliveryTracker: how many deliveries the dispatcher holds or runs for each
// subscriber, process-wide, so that an object implementing ISubscribeCallback
// can wait before it frees itself until no delivery can reach it any more.
//
// Why: a delivery that was handed to the dispatcher before its subscription
// was cancelled is still queued or running afterwards; without this wait it
// would call a subscriber that its owner has already destroyed.
//
// Counting (dispatcher side, any thread): Accepted when Dispatch takes a
// record, Finished when the record's Callback has returned or the record is
// discarded (failed decode, stop of the dispatcher). One short lock each.
//
// Waiting (subscriber side): WaitForDeliveries(pSubscriber) blocks the calling
// thread until the count of pSubscriber is 0, then forgets the subscriber.
// Pass the ISubscribeCallback pointer exactly as it was given to the
// subscription (for a class with ISubscribeCallback as a second base that is
// static_cast<ISubscribeCallback*>(this), not this). The caller must have
// cancelled the subscriptions first, so that the count can only go down, and
// must not hold a lock that the subscriber's callbacks take.
//
// Called from inside a callback of pSubscriber on a dispatcher thread (the
// subscriber destroys itself from its own callback), it returns at once and
// waits for nothing: waiting for the subscriber's other deliveries there could
// deadlock on the locks the callback holds. Such a caller is on its own.
// Never call it on the proxy's worker thread: a callback may be waiting for
// that thread.
#pragma once

#include <unordered_map>

#include "compat/win32.h"
#include "genlib/GenLock.h"
#include "vexaep/vexaep.h"

class CDeliveryTracker : public GenLib::CGenNonCopyable {
 public:
  // A record for pSubscriber entered the dispatcher. Null is ignored.
  static void Accepted(ISubscribeCallback* pSubscriber);
  // A record for pSubscriber left it: its callback returned or it was dropped.
  static void Finished(ISubscribeCallback* pSubscriber);

  // Blocks until no delivery for pSubscriber is held or running; see above.
  static void WaitForDeliveries(ISubscribeCallback* pSubscriber);
  // Deliveries of pSubscriber held or running right now.
  static LONG GetPendingDeliveries(ISubscribeCallback* pSubscriber);

  // Marks the calling thread as running a callback of pSubscriber for the
  // lifetime of the scope (the dispatcher's workers, around each Callback).
  class CCallbackScope : public GenLib::CGenNonCopyable {
   public:
    explicit CCallbackScope(ISubscribeCallback* pSubscriber);
    ~CCallbackScope() override;

   private:
    ISubscribeCallback* m_pPrevious;
  };

 private:
  struct Entry {
    LONG lCount = 0;         // records held or running
    LONG lWaiters = 0;       // threads inside WaitForDeliveries
    HANDLE hIdle = nullptr;  // manual-reset, set while lCount is 0; lives while lWaiters > 0
  };

  CDeliveryTracker() = default;
  static CDeliveryTracker& Instance();

  GenLib::CGenLock m_lock;
  std::unordered_map<ISubscribeCallback*, Entry> m_mapEntries GUARDED_BY(m_lock);
};
