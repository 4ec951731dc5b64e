// CVexaEPProxy: the process-wide bus proxy. Every bus operation of the process
// is queued to its one worker thread and carried out there in queue order;
// the requesting thread waits until its operation is done (for up to 200 µs
// without sleeping, then blocked on the record's event). The proxy also
// keeps the subscription registry (sink handle -> topic, subscriber, context;
// found by sink and by topic and subscriber, see CSubscriberRegistry) and
// turns deliveries from the bus into records for the dispatcher.
//
// Requesting side (any host thread): Publish, Subscribe, Unsubscribe return 0
// or a module result code: VEXAEP_E_INVALIDARG missing argument,
// VEXAEP_E_NOTRUNNING not running, VEXAEP_E_ALREADY / VEXAEP_E_NOTSUBSCRIBED
// already / not subscribed (all refused on the caller's thread, nothing
// queued), VEXAEP_E_CREATE no event, VEXAEP_E_WAIT not queued in time,
// VEXAEP_E_FAIL still queued at stop or not encodable, or the wrapper's code
// unchanged. m_lInit is 1 while the proxy runs (read it with
// InterlockedCompareExchange(&m_lInit, 0, 0)); only the worker writes it.
//
// Start and stop: Initialize and Uninitialize, on the framework's thread under
// its reference-count lock. Initialize returns once the worker reported its
// start (0, or VEXAEP_E_NOTRUNNING / VEXAEP_E_CREATE / VEXAEP_E_WAIT with the
// worker ended). Uninitialize wakes the worker from its idle wait and joins
// it; every request still queued is completed with VEXAEP_E_FAIL, and no
// request is admitted to the queue after the worker cleared m_lInit. A
// stopped proxy is not started again: it is destroyed.
//
// Worker side: the worker runs the wrapper's HealthCheck whenever it waited
// 200 ms for a record in vain, and after a record when the wrapper has a renewal
// due (RenewalDue), so that a renewal that failed is retried even while records
// never stop coming. The wrapper calls ReplaceSink (worker thread) and, from
// the library's delivery thread, VexaCallback. While the worker is inside a
// call that can make and register a sink (a subscribe, a renewal: a CHoldWindow
// lives), a delivery on a sink the registry does not know yet (made by that
// call, not yet registered) is held back, and handed over in its order as soon
// as the sink is registered (DoSubscribe, ReplaceSink); what is still held when
// the call returns is dropped. At most 4096 deliveries and 64 MiB of their
// copies (one byte per character and the zero) are held at once; a delivery
// past either bound is dropped, and the window's end writes a level-3 line with
// the count. Each subscription carries a _VEXA_SUBSCRIPTION that keeps its
// deliveries in order across a renewal and ends with it.
//
// Locks: m_lockSubscriber guards the registry and is held around the
// wrapper's Unsubscribe and the dispatcher's Dispatch (a thread tries for it
// up to 10 µs without sleeping before it blocks); m_lockAdmission is
// held only around a requester's final m_lInit check and Produce, and by the
// worker to clear m_lInit. Neither is taken while the other is held.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "bus/SubscriberRegistry.h"
#include "bus/VexaBizItem.h"
#include "bus/VexaWrapper.h"
#include "compat/win32.h"
#include "dispatch/ParallelPCQueue.h"
#include "genlib/GenLock.h"
#include "genlib/GenPCQueue.h"
#include "genlib/SharedBytes.h"
#include "genlib/Singleton.h"
#include "genlib/TransitMemory.h"
#include "vexaep/vexaep.h"

class CVexaEPProxy : public GenLib::CSingleton<CVexaEPProxy> {
 public:
  CVexaEPProxy();
  // Stops nothing: Uninitialize must have ended the worker before, and no
  // request may be under way. Closes the spare completion events.
  ~CVexaEPProxy() override;

  int Initialize();
  void Uninitialize();

  // spData must hold nDataLen bytes; the request shares it, never copies it,
  // and lets its share go once the worker has encoded the bytes (a caller
  // that moves its only share in has them freed then, before the bus call).
  int Publish(const GUID& guid, GenLib::TSharedBytes spData, DWORD nDataLen);
  int Subscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback);
  // Whatever it returns, no delivery of the topic reaches the subscriber once
  // it has returned: when the worker did not end the subscription (the stop
  // came first, or the queue stayed full), its registry entries go here, and
  // the bus subscription ends with the bus at the stop.
  int Unsubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback);

  // Whether this topic and subscriber are registered. Any thread.
  bool IsHasSubscribed(const GUID& guid, ISubscribeCallback* pSubscribeCallback);
  // Moves the entry of hOldSink to hNewSink (an entry already under hNewSink
  // stays, the moved one ends) and hands over the deliveries held back for
  // hNewSink. Worker thread, during the wrapper's recovery. Always 0.
  int ReplaceSink(DWORD hOldSink, DWORD hNewSink);
  // One delivery on hSink: copies dwLen characters of pwszText into a
  // zero-terminated shared array, one byte per character
  // (GenLib::Base64BytesFromWide), and dispatches it to the sink's
  // subscriber. Unknown sinks, and a null text with a non-zero length, are
  // dropped; so is, with a level-3 line, a text whose wide size with its
  // zero does not fit 32 bits.
  // The library's delivery thread.
  void VexaCallback(const WCHAR* pwszText, DWORD hSink, DWORD dwLen);

  // Holds back deliveries on unknown sinks while it lives. Windows nest: the
  // outermost one opens and closes. Worker thread, around each call that can
  // make a sink and register it; a null proxy does nothing.
  class CHoldWindow {
   public:
    explicit CHoldWindow(CVexaEPProxy* pProxy) : m_pProxy(pProxy) {
      if (m_pProxy != nullptr) m_pProxy->HoldUnknownSinks(true);
    }
    ~CHoldWindow() {
      if (m_pProxy != nullptr) m_pProxy->HoldUnknownSinks(false);
    }
    CHoldWindow(const CHoldWindow&) = delete;
    CHoldWindow& operator=(const CHoldWindow&) = delete;

   private:
    CVexaEPProxy* m_pProxy;
  };

 private:
  typedef GenLib::TGenPCQueueImpl<_VEXA_BIZ_ITEM*, 0x100000> TBizQueue;
  // How far a request got when it failed before the worker took it.
  enum ERequestStep { kRequestDone, kRequestProduceFailed, kRequestWaitFailed };

  static unsigned __stdcall WorkThread(void* pParam);
  void Run();
  int DoInitialize();
  void DoUninitialize();
  int DoPublish(const GUID& guid, const GenLib::TTransitWText& wsText);
  int DoSubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback, void* pContext);
  // The registry entries of this topic and subscriber go, without the bus.
  void ForgetSubscriber(const GUID& guid, ISubscribeCallback* pSubscribeCallback);
  // Takes the sink's entry out and ends its subscription; false without one.
  bool EndEntry(DWORD hSink) REQUIRES(m_lockSubscriber);
  int DoUnsubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback);
  // Carries out one record on the worker and returns its result.
  int DoBizItem(_VEXA_BIZ_ITEM& item);

  // Queues the filled record and waits for its completion; the result.
  int Request(_VEXA_BIZ_ITEM& item, ERequestStep& eStep);
  // A completion event for one request: a spare one, or a new one (null when
  // none can be made). Unsignalled either way.
  HANDLE TakeEvent();
  // Keeps an event whose one signal was consumed for the next request, or
  // closes it when enough are kept.
  void KeepEvent(HANDLE hEvent);
  // Hands a record back to its requester (worker): flag, then signal.
  void Complete(_VEXA_BIZ_ITEM* pItem);
  // Completes every record still queued with VEXAEP_E_FAIL (worker, at stop).
  void CompleteQueued();

  // A delivery held back for a sink not registered yet.
  struct _HELD_DELIVERY {
    DWORD hSink;
    TSharedText spData;
    DWORD dwLen;
  };
  // Opens or closes (through CHoldWindow) the window in which unknown sinks
  // are held back; the outermost close drops what is still held and writes
  // the count of what did not fit. Worker thread; the close takes the
  // registry lock.
  void HoldUnknownSinks(bool bHold);
  // Hands the deliveries held back for hSink to the entry's subscriber.
  void ReleaseHeld(DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry) REQUIRES(m_lockSubscriber);
  void DispatchText(DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry, const TSharedText& spData,
                    DWORD dwLen) REQUIRES(m_lockSubscriber);
  bool IsRunning() { return InterlockedCompareExchange(&m_lInit, 0, 0) != 0; }

  friend class CVexaEPProxyTestPeer;

  CVexaWrapper m_VexaWrapper;

 public:
  volatile LONG m_lInit;

 private:
  HANDLE m_hStartEvent;
  std::atomic<bool> m_bStop;
  HANDLE m_hWorkThread;
  TBizQueue m_queueVexaBiz;
  GenLib::CGenLock m_lockSubscriber;
  CSubscriberRegistry m_registry GUARDED_BY(m_lockSubscriber);
  // Held deliveries: whether a window is open, how deeply windows are nested
  // (worker thread only), what is held in arrival order, the bytes of its
  // copies, and how many deliveries the bounds turned away in this window.
  // The flag is set without the registry lock (no sink of the window exists
  // yet) and cleared under it, with the list.
  std::atomic<bool> m_bHolding;
  int m_nHoldDepth;
  std::vector<_HELD_DELIVERY> m_vecHeld GUARDED_BY(m_lockSubscriber);
  ULONGLONG m_ullHeldBytes GUARDED_BY(m_lockSubscriber);
  DWORD m_dwHeldDropped GUARDED_BY(m_lockSubscriber);
  // The key of the next subscription; worker thread only.
  ULONGLONG m_ullNextOrderKey;
  CParallelPCQueue m_VexaDispatchImpl;
  // Admission to m_queueVexaBiz: a requester re-checks m_lInit and produces
  // its record under this lock, and the worker clears m_lInit under it, so no
  // record can enter the queue after the worker stopped taking them.
  GenLib::CGenLock m_lockAdmission;
  // Where deliveries go: m_VexaDispatchImpl; a test may put a recording
  // dispatcher in its place before the proxy starts.
  IVexaDispatch* m_pDispatch;
  // Completion events of finished requests, for the next ones: as many as
  // requests ran at once, at most kMaxSpareEvents; closed with the proxy.
  // The lock is taken with no other held.
  static const size_t kMaxSpareEvents = 64;
  GenLib::CGenLock m_lockEvents;
  HANDLE m_ahSpareEvents[kMaxSpareEvents] GUARDED_BY(m_lockEvents);
  size_t m_nSpareEvents GUARDED_BY(m_lockEvents);
};

// The proxy-instance lock is defined with the module's other process-wide
// locks, in their fixed order, by the framework; this only declares it.
template <>
GenLib::CGenLock GenLib::CSingleton<CVexaEPProxy>::s_lockInstance;
