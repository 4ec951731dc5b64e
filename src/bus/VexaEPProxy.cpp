#include "bus/VexaEPProxy.h"

#include <memory>
#include <new>

#include "diag/TraceLog.h"
#include "genlib/Base64.h"
#include "genlib/GuidText.h"
#include "genlib/SpinWait.h"

namespace {

const DWORD kProduceTimeout = 500;
const DWORD kConsumeTimeout = 200;
// Held back at most while a window is open: deliveries, and bytes of their
// copies, whichever bound is reached first.
const size_t kMaxHeld = 4096;
const ULONGLONG kMaxHeldBytes = 64ull << 20;
// Subscription keys start above every sink handle.
const ULONGLONG kFirstOrderKey = 0x100000000ull;

// How long a requester waits for its record without sleeping before it
// blocks on the record's event. One record takes the worker about 10-20 µs,
// so a requester alone is answered well within it, and one behind a few
// others mostly; the worker then finds nobody asleep and signals without a
// system call, which on a virtual machine costs about as much as the record.
const uint32_t kCompletionSpinMicros = 200;

// How long a thread tries for the registry lock without sleeping before it
// blocks. The lock is held for a tree search or insertion, a few µs, and is
// taken by every duplicate check of the host threads and several times per
// record by the worker: a worker that slept behind a check, and woke a check
// that slept behind it, spent more on that than on the record itself.
const uint32_t kRegistryLockSpinMicros = 10;

}  // namespace

CVexaEPProxy::CVexaEPProxy()
    : m_VexaWrapper(),
      m_lInit(0),
      m_hStartEvent(nullptr),
      m_bStop(false),
      m_hWorkThread(nullptr),
      m_queueVexaBiz(),
      m_lockSubscriber(kRegistryLockSpinMicros),
      m_registry(),
      m_bHolding(false),
      m_nHoldDepth(0),
      m_vecHeld(),
      m_ullHeldBytes(0),
      m_dwHeldDropped(0),
      m_ullNextOrderKey(kFirstOrderKey),
      m_VexaDispatchImpl(),
      m_lockAdmission(),
      m_pDispatch(&m_VexaDispatchImpl),
      m_lockEvents(),
      m_ahSpareEvents(),
      m_nSpareEvents(0) {}

CVexaEPProxy::~CVexaEPProxy() {
  GenLib::CLockGuard guard(m_lockEvents);
  while (m_nSpareEvents != 0) CloseHandle(m_ahSpareEvents[--m_nSpareEvents]);
}

HANDLE CVexaEPProxy::TakeEvent() {
  {
    GenLib::CLockGuard guard(m_lockEvents);
    if (m_nSpareEvents != 0) return m_ahSpareEvents[--m_nSpareEvents];
  }
  return CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void CVexaEPProxy::KeepEvent(HANDLE hEvent) {
  {
    GenLib::CLockGuard guard(m_lockEvents);
    if (m_nSpareEvents < kMaxSpareEvents) {
      m_ahSpareEvents[m_nSpareEvents++] = hEvent;
      return;
    }
  }
  CloseHandle(hEvent);
}

int CVexaEPProxy::Initialize() {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Initialize] Enter");
  int nRet = 0;
  m_hStartEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_hStartEvent == nullptr) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Initialize] CreateEvent Failed LastError = %d",
             static_cast<int>(GetLastError()));
    nRet = VEXAEP_E_CREATE;
  } else {
    unsigned uThreadId = 0;
    m_hWorkThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &CVexaEPProxy::WorkThread, this, 0, &uThreadId));
    if (m_hWorkThread == nullptr) {
      VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Initialize] Create WorkThread Failed LastError = %d",
               static_cast<int>(GetLastError()));
      nRet = VEXAEP_E_CREATE;
    } else if (WaitForSingleObject(m_hStartEvent, INFINITE) != WAIT_OBJECT_0) {
      VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Initialize] WaitForSingleObject Error");
      nRet = VEXAEP_E_WAIT;
    } else {
      // The worker's own failure code is not passed back.
      nRet = IsRunning() ? 0 : VEXAEP_E_NOTRUNNING;
    }
  }
  if (m_hStartEvent != nullptr) {
    CloseHandle(m_hStartEvent);
    m_hStartEvent = nullptr;
  }
  if (nRet != 0) {
    Uninitialize();
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Initialize] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Initialize] Leave");
  return nRet;
}

void CVexaEPProxy::Uninitialize() {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Uninitialize] Enter");
  m_bStop.store(true);
  if (m_hWorkThread != nullptr) {
    // An empty record wakes the worker from its idle wait, so it sees the
    // flag at once. When it is not queued (the queue is full) the worker is
    // busy and sees the flag after the record at hand.
    m_queueVexaBiz.Produce(nullptr, kProduceTimeout);
    WaitForSingleObject(m_hWorkThread, INFINITE);
    CloseHandle(m_hWorkThread);
    m_hWorkThread = nullptr;
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Uninitialize] Leave");
}

int CVexaEPProxy::Request(_VEXA_BIZ_ITEM& item, ERequestStep& eStep) {
  eStep = kRequestDone;
  item.hEvent = TakeEvent();
  if (item.hEvent == nullptr) return VEXAEP_E_CREATE;
  int nRet = 0;
  bool bQueued = false;
  {
    // m_lInit is checked again under the admission lock: the worker clears it
    // under the same lock before its final drain, so a record produced here
    // is always found by that drain.
    GenLib::CLockGuard guard(m_lockAdmission);
    if (!IsRunning()) {
      nRet = VEXAEP_E_NOTRUNNING;
    } else if (!m_queueVexaBiz.Produce(&item, kProduceTimeout)) {
      eStep = kRequestProduceFailed;
      nRet = VEXAEP_E_WAIT;
    } else {
      bQueued = true;
    }
  }
  // The worker signals a record's event once, after its last touch of the
  // record. The event is kept for another request only when it was never
  // handed over, or when this wait consumed that one signal: a kept event is
  // unsignalled and nothing signals it later.
  bool bReusable = true;
  if (bQueued) {
    GenLib::SpinUntilSet(item.bDone, kCompletionSpinMicros);
    if (WaitForSingleObject(item.hEvent, INFINITE) != WAIT_OBJECT_0) {
      eStep = kRequestWaitFailed;
      nRet = VEXAEP_E_WAIT;
      bReusable = false;
    } else {
      nRet = item.nRet;
    }
  }
  if (bReusable) {
    KeepEvent(item.hEvent);
  } else {
    CloseHandle(item.hEvent);
  }
  item.hEvent = nullptr;
  return nRet;
}

int CVexaEPProxy::Publish(const GUID& guid, GenLib::TSharedBytes spData, DWORD nDataLen) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Publish] Enter");
  int nRet = 0;
  _VEXA_BIZ_ITEM item;
  if (spData == nullptr || nDataLen == 0) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (!IsRunning()) {
    nRet = VEXAEP_E_NOTRUNNING;
  } else {
    item.nType = kVexaBizPublish;
    item.guid = guid;
    item.spData = std::move(spData);
    item.nDataLen = nDataLen;
    ERequestStep eStep;
    nRet = Request(item, eStep);
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Publish] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Publish] Leave");
  item.spData.reset();
  return nRet;
}

int CVexaEPProxy::Subscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Subscribe] Enter");
  int nRet = 0;
  if (pSubscribeCallback == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (!IsRunning()) {
    nRet = VEXAEP_E_NOTRUNNING;
  } else if (IsHasSubscribed(guid, pSubscribeCallback)) {
    nRet = VEXAEP_E_ALREADY;
  } else {
    _VEXA_BIZ_ITEM item;
    item.nType = kVexaBizSubscribe;
    item.guid = guid;
    item.pSubscribeCallback = pSubscribeCallback;
    ERequestStep eStep;
    nRet = Request(item, eStep);
    if (eStep == kRequestProduceFailed) {
      VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Subscribe] m_queueVexaBiz.Produce Failed");
    } else if (eStep == kRequestWaitFailed) {
      VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Subscribe] WaitForSingleObject Failed");
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Subscribe] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Subscribe] Leave");
  return nRet;
}

int CVexaEPProxy::Unsubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Unsubscribe] Enter");
  int nRet = 0;
  if (pSubscribeCallback == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (!IsRunning()) {
    nRet = VEXAEP_E_NOTRUNNING;
  } else if (!IsHasSubscribed(guid, pSubscribeCallback)) {
    nRet = VEXAEP_E_NOTSUBSCRIBED;
  } else {
    _VEXA_BIZ_ITEM item;
    item.nType = kVexaBizUnsubscribe;
    item.guid = guid;
    item.pSubscribeCallback = pSubscribeCallback;
    ERequestStep eStep;
    nRet = Request(item, eStep);
  }
  if (nRet != 0) {
    // The worker did not end the subscription (the stop came first, or the
    // queue stayed full): its entry must not outlive the call.
    if (pSubscribeCallback != nullptr) ForgetSubscriber(guid, pSubscribeCallback);
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Unsubscribe] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Unsubscribe] Leave");
  return nRet;
}

void CVexaEPProxy::ForgetSubscriber(const GUID& guid, ISubscribeCallback* pSubscribeCallback) {
  // Under the registry lock, as DoUnsubscribe: a delivery is either handed
  // over before the entry goes (and counted for the subscriber, whose
  // destruction waits for it) or finds no entry.
  GenLib::CLockGuard guard(m_lockSubscriber);
  DWORD hSink = 0;
  while (m_registry.FindSink(guid, pSubscribeCallback, hSink) && EndEntry(hSink)) {
  }
}

bool CVexaEPProxy::EndEntry(DWORD hSink) {
  _VEXA_SUBSCRIBER_ITEM entry{};
  if (!m_registry.Remove(hSink, &entry)) return false;
  // Records still held for it are dropped, never handed to a later
  // subscription of the same topic and subscriber.
  if (entry.spSubscription != nullptr) entry.spSubscription->bEnded.store(true);
  return true;
}

unsigned __stdcall CVexaEPProxy::WorkThread(void* pParam) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][WorkThread] Enter");
  CVexaEPProxy* pProxy = static_cast<CVexaEPProxy*>(pParam);
  if (pProxy != nullptr) pProxy->Run();
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][WorkThread] Leave");
  return 0;
}

int CVexaEPProxy::DoBizItem(_VEXA_BIZ_ITEM& item) {
  int nRet = VEXAEP_E_FAIL;
  switch (item.nType) {
    case kVexaBizPublish: {
      GenLib::TTransitWText wsText;
      const int32_t nEncoded = GenLib::Base64EncodeW(item.spData.get(), item.nDataLen, wsText);
      // The bytes are text now: when the caller handed over its only share,
      // they are freed before the bus library makes its own copy of the text.
      item.spData.reset();
      if (nEncoded != 0) {
        VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Run] Base64EncodeW Failed");
        nRet = VEXAEP_E_FAIL;
      } else {
        nRet = DoPublish(item.guid, wsText);
        if (nRet != 0) {
          VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Run] DoPublish GUID: %s nRet = 0X%X Failed",
                   GenLib::GuidText(item.guid).c_str(), static_cast<unsigned>(nRet));
        }
      }
      break;
    }
    case kVexaBizSubscribe: {
      // The new sink can deliver before DoSubscribe registers it.
      CHoldWindow window(this);
      nRet = DoSubscribe(item.guid, item.pSubscribeCallback, item.pContext);
      if (nRet != 0) {
        VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Run] DoSubscribe GUID: %s nRet = 0X%X Failed",
                 GenLib::GuidText(item.guid).c_str(), static_cast<unsigned>(nRet));
      }
      break;
    }
    case kVexaBizUnsubscribe:
      nRet = DoUnsubscribe(item.guid, item.pSubscribeCallback);
      if (nRet != 0) {
        VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Run] DoUnsubscribe GUID: %s nRet = 0X%X Failed",
                 GenLib::GuidText(item.guid).c_str(), static_cast<unsigned>(nRet));
      }
      break;
    default:
      break;
  }
  return nRet;
}

void CVexaEPProxy::Run() {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Run] Enter");
  if (DoInitialize() == 0) {
    while (!m_bStop.load()) {
      _VEXA_BIZ_ITEM* pItem = nullptr;
      if (!m_queueVexaBiz.Consume(pItem, kConsumeTimeout)) {
        m_VexaWrapper.HealthCheck();
        continue;
      }
      if (pItem == nullptr) continue;  // the stop's wake-up
      int nRet = DoBizItem(*pItem);
      pItem->nRet = nRet;
      Complete(pItem);
      // Under a steady stream of records the idle check never comes: a
      // renewal that failed is retried here once its back-off has passed,
      // or the subscriptions it left would stay without deliveries.
      if (m_VexaWrapper.RenewalDue()) m_VexaWrapper.HealthCheck();
    }
  }
  DoUninitialize();
  // No record is admitted any more (m_lInit is 0): complete what is left.
  CompleteQueued();
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][Run] Leave");
}

void CVexaEPProxy::Complete(_VEXA_BIZ_ITEM* pItem) {
  // After the flag the requester may be past its spin and into its wait,
  // which the signal ends; the record is not touched after the flag.
  const HANDLE hEvent = pItem->hEvent;
  pItem->bDone.store(true, std::memory_order_release);
  SetEvent(hEvent);
}

void CVexaEPProxy::CompleteQueued() {
  _VEXA_BIZ_ITEM* pItem = nullptr;
  while (m_queueVexaBiz.Consume(pItem, 0)) {
    if (pItem == nullptr) continue;  // the stop's wake-up
    pItem->nRet = VEXAEP_E_FAIL;
    Complete(pItem);
  }
}

void CVexaEPProxy::HoldUnknownSinks(bool bHold) {
  if (bHold) {
    // No lock: the window's sinks are made after this, and their deliveries
    // reach VexaCallback only through the bus library, which orders them
    // after it. A delivery on another unknown sink may see either value, as
    // it could with the lock.
    if (m_nHoldDepth++ == 0) m_bHolding.store(true);
    return;
  }
  if (--m_nHoldDepth != 0) return;
  DWORD dwDropped = 0;
  {
    // Whatever no registration claimed was for a sink that is not ours. The
    // delivery thread looks at m_bHolding under this lock, so nothing is
    // held after this.
    GenLib::CLockGuard guard(m_lockSubscriber);
    m_bHolding.store(false);
    m_vecHeld.clear();
    m_ullHeldBytes = 0;
    dwDropped = m_dwHeldDropped;
    m_dwHeldDropped = 0;
  }
  if (dwDropped != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][HoldUnknownSinks] Held Full, nDropped = %d",
             static_cast<int>(dwDropped));
  }
}

void CVexaEPProxy::ReleaseHeld(DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry) {
  if (m_vecHeld.empty()) return;
  auto itOut = m_vecHeld.begin();
  for (auto it = m_vecHeld.begin(); it != m_vecHeld.end(); ++it) {
    if (it->hSink == hSink) {
      DispatchText(hSink, entry, it->spData, it->dwLen);
      m_ullHeldBytes -= static_cast<ULONGLONG>(it->dwLen) + 1;
    } else {
      if (itOut != it) *itOut = std::move(*it);
      ++itOut;
    }
  }
  m_vecHeld.erase(itOut, m_vecHeld.end());
}

void CVexaEPProxy::DispatchText(DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry,
                                const TSharedText& spData, DWORD dwLen) {
  _VEXA_CALLBACK_ITEM item;
  item.hVexaSink = hSink;
  item.pSubscribeCallback = entry.pSubscribeCallback;
  item.guid = entry.guid;
  item.pData = spData;
  item.uiLength = dwLen;
  item.pContext = entry.pContext;
  item.spSubscription = entry.spSubscription;
  m_pDispatch->Dispatch(item);
}

int CVexaEPProxy::DoInitialize() {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoInitialize] Enter");
  int nRet = m_VexaWrapper.Initialize();
  if (nRet != 0) {
    VEXA_LOG(3,
             L"[vexaep][CVexaEPProxy][DoInitialize] m_VexaDispatchImpl.m_VexaWrapper.Initialize "
             L"Failed");
  } else {
    nRet = static_cast<IVexaDispatch&>(m_VexaDispatchImpl).Initialize();
    if (nRet != 0) {
      VEXA_LOG(3, L"[vexaep][CVexaEPProxy][DoInitialize] m_VexaDispatchImpl.Initialize Failed");
    }
  }
  if (nRet == 0) {
    InterlockedExchange(&m_lInit, 1);
  } else {
    m_VexaWrapper.Uninitialize();
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][InitVexa] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  if (m_hStartEvent != nullptr) SetEvent(m_hStartEvent);
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][InitVexa] Leave");
  return nRet;
}

void CVexaEPProxy::DoUninitialize() {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoUninitialize] Enter");
  if (IsRunning()) {
    {
      GenLib::CLockGuard guard(m_lockAdmission);
      InterlockedExchange(&m_lInit, 0);
    }
    // Before the dispatcher stops: a callback that waits for its own request
    // would otherwise hold up the dispatcher's stop for ever.
    CompleteQueued();
    static_cast<IVexaDispatch&>(m_VexaDispatchImpl).Uninitialize();
    m_VexaWrapper.Uninitialize();
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoUninitialize] Leave");
}

int CVexaEPProxy::DoPublish(const GUID& guid, const GenLib::TTransitWText& wsText) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoPublish] Enter");
  int nRet = VEXAEP_E_INVALIDARG;
  if (!wsText.empty()) {
    nRet = m_VexaWrapper.Publish(&guid, wsText.c_str(), static_cast<DWORD>(wsText.size()));
    if (nRet != 0) VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoPublish] m_VexaWrapper.Publish Failed");
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][DoPublish] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoPublish] Leave");
  return nRet;
}

bool CVexaEPProxy::IsHasSubscribed(const GUID& guid, ISubscribeCallback* pSubscribeCallback) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][IsHasSubscribed] Enter");
  bool bFound = false;
  if (pSubscribeCallback == nullptr) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][IsHasSubscribed] Parameter Error");
  } else {
    GenLib::CLockGuard guard(m_lockSubscriber);
    DWORD hSink = 0;
    bFound = m_registry.FindSink(guid, pSubscribeCallback, hSink);
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][IsHasSubscribed] Leave nRet = 0X%X", bFound ? 1u : 0u);
  return bFound;
}

int CVexaEPProxy::DoSubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback,
                              void* pContext) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoSubscribe] Enter");
  int nRet = VEXAEP_E_INVALIDARG;
  if (pSubscribeCallback != nullptr) {
    VEXAC_HANDLE hSink = 0;
    nRet = m_VexaWrapper.Subscribe(&guid, hSink);
    if (nRet != 0) {
      VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoSubscribe] m_VexaBaseWrapper.Subscribe Failed");
    } else {
      // Without its own key (no memory) the subscription is ordered by its
      // sink alone. One allocation for the object and its count.
      TSubscriptionRef spSubscription;
      try {
        spSubscription = std::make_shared<_VEXA_SUBSCRIPTION>(m_ullNextOrderKey++);
      } catch (const std::bad_alloc&) {
      }
      _VEXA_SUBSCRIBER_ITEM entry{guid, pSubscribeCallback, pContext, spSubscription};
      GenLib::CLockGuard guard(m_lockSubscriber);
      if (m_registry.Insert(hSink, entry)) {
        // Deliveries that came on the new sink before it was registered.
        ReleaseHeld(hSink, entry);
      } else {
        // No memory for the entry: a subscription nobody can find or end
        // is not left on the bus.
        m_VexaWrapper.Unsubscribe(hSink);
        if (spSubscription != nullptr) spSubscription->bEnded.store(true);
        nRet = VEXAEP_E_FAIL;
      }
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][DoSubscribe] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoSubscribe] Leave");
  return nRet;
}

int CVexaEPProxy::DoUnsubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoUnsubscribe] Enter");
  int nRet = VEXAEP_E_FAIL;
  if (pSubscribeCallback == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    // The bus subscription ends under the registry lock, so a delivery is
    // either handed over before the entry goes or dropped after.
    GenLib::CLockGuard guard(m_lockSubscriber);
    DWORD hSink = 0;
    if (m_registry.FindSink(guid, pSubscribeCallback, hSink)) {
      if (hSink != 0) m_VexaWrapper.Unsubscribe(hSink);
      EndEntry(hSink);
      nRet = 0;
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaEPProxy][DoUnsubscribe] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoUnsubscribe] Leave");
  return nRet;
}

int CVexaEPProxy::ReplaceSink(DWORD hOldSink, DWORD hNewSink) {
  GenLib::CLockGuard guard(m_lockSubscriber);
  _VEXA_SUBSCRIBER_ITEM entry{};
  if (m_registry.Remove(hOldSink, &entry)) {
    // The subscription keeps its key: its records on the old sink that are
    // still queued and those on the new one stay in one order.
    if (!m_registry.Insert(hNewSink, entry)) {
      if (entry.spSubscription != nullptr) entry.spSubscription->bEnded.store(true);
    }
  }
  const _VEXA_SUBSCRIBER_ITEM* pNew = m_registry.Find(hNewSink);
  if (pNew != nullptr) ReleaseHeld(hNewSink, *pNew);
  return 0;
}

void CVexaEPProxy::VexaCallback(const WCHAR* pwszText, DWORD hSink, DWORD dwLen) {
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoVexaCallback] Enter");
  GenLib::CLockGuard guard(m_lockSubscriber);
  const _VEXA_SUBSCRIBER_ITEM* pEntry = m_registry.Find(hSink);
  const bool bKnown = pEntry != nullptr;
  // A null text that claims characters has nothing to copy: dropped like a
  // delivery on an unknown sink.
  const bool bCopyable = pwszText != nullptr || dwLen == 0;
  // An unknown sink is held back only while the worker may be registering
  // it, and only as far as the bounds allow; what they turn away is counted.
  bool bHold = false;
  if (!bKnown && m_bHolding.load() && bCopyable) {
    const ULONGLONG ullCopy = static_cast<ULONGLONG>(dwLen) + 1;
    bHold = m_vecHeld.size() < kMaxHeld && ullCopy <= kMaxHeldBytes - m_ullHeldBytes;
    if (!bHold) ++m_dwHeldDropped;
  }
  if ((bKnown || bHold) && bCopyable) {
    // The text's wide size must fit 32 bits; a size that does not counts as
    // exhaustion. The copy keeps one byte per character: the text is Base64,
    // and every other character still makes the decode refuse it.
    ULONGLONG ullWideBytes = (static_cast<ULONGLONG>(dwLen) + 1) * sizeof(WCHAR);
    TSharedText spData;  // empty, never a throw, when short
    if (ullWideBytes <= 0xFFFFFFFFull)
      spData = GenLib::MakeSharedTransit<char>(static_cast<size_t>(dwLen) + 1);
    if (spData == nullptr) {
      VEXA_LOG(3, L"[vexaep][CVexaEPProxy][DoVexaCallback] new spData Failed.");
    } else {
      // Zero-filled: the zero behind the text is there already.
      if (dwLen != 0) GenLib::Base64BytesFromWide(pwszText, dwLen, spData.get());
      if (bKnown) {
        DispatchText(hSink, *pEntry, spData, dwLen);
      } else {
        // No exception may reach the bus library's thread: a delivery the
        // list has no memory for is dropped and counted as one past the bounds.
        try {
          m_vecHeld.push_back(_HELD_DELIVERY{hSink, spData, dwLen});
          m_ullHeldBytes += static_cast<ULONGLONG>(dwLen) + 1;
        } catch (const std::bad_alloc&) {
          ++m_dwHeldDropped;
        }
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPProxy][DoVexaCallback] Leave");
}
