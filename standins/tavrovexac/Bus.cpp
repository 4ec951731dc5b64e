#include "Bus.h"

#include <chrono>
#include <new>
#include <system_error>

#include "Control.h"

namespace tavrovexac {

namespace {

const HRESULT kAlreadySubscribed = static_cast<HRESULT>(0x800700B7);  // ERROR_ALREADY_EXISTS
const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);       // server unavailable

}  // namespace

CBus& CBus::Get() {
  static CBus s_bus;
  return s_bus;
}

// The control outlives the bus: it is constructed first, so destroyed last.
CBus::CBus() { CControl::Get(); }

CBus::~CBus() { Shutdown(); }

VEXAC_HANDLE CBus::NewHandle() {
  for (;;) {
    VEXAC_HANDLE h = m_dwNextHandle++;
    if (h == 0) {
      m_bHandlesWrapped = true;
      continue;
    }
    // Before the first wrap every value is new: no table is looked at.
    if (!m_bHandlesWrapped ||
        (m_mapBuses.count(h) == 0 && m_mapTopics.count(h) == 0 && m_mapSinks.count(h) == 0))
      return h;
  }
}

HRESULT CBus::OpenBus(VEXAC_HANDLE* phBus) {
  if (phBus == nullptr) return E_POINTER;
  GenLib::CMutexLock lock(m_mutex);
  // The first bus brings the transport up. It is stored only once Open has succeeded, so after a
  // failure the next OpenBus starts afresh.
  if (!m_spTransport) {
    std::shared_ptr<ITransport> spTransport(CreateTransport(this));
    if (!spTransport) return E_OUTOFMEMORY;
    HRESULT hr = spTransport->Open();
    if (FAILED(hr)) return hr;
    m_spTransport = std::move(spTransport);
  }
  VEXAC_HANDLE hBus = NewHandle();
  m_mapBuses.emplace(hBus, true);
  CControl::Get().SetHealthy();
  *phBus = hBus;
  return S_OK;
}

HRESULT CBus::CloseBus(VEXAC_HANDLE hBus) {
  std::shared_ptr<ITransport> spClosed;
  {
    GenLib::CMutexLock lock(m_mutex);
    if (m_mapBuses.erase(hBus) == 0) return E_INVALIDARG;
    std::vector<VEXAC_HANDLE> vecTopics;
    for (const auto& entry : m_mapTopics)
      if (entry.second.hBus == hBus) vecTopics.push_back(entry.first);
    // The handles were collected first because CloseTopicLocked erases from the map being walked.
    // This must also precede the swap below, so that Unwatch still finds the transport.
    for (VEXAC_HANDLE hTopic : vecTopics) CloseTopicLocked(hTopic);
    if (m_mapBuses.empty()) spClosed.swap(m_spTransport);
  }
  // Closed outside m_mutex, so other callers are not held up meanwhile. With two buses open,
  // closing the first leaves spClosed empty and the transport running.
  if (spClosed) spClosed->Close();
  return S_OK;
}

HRESULT CBus::HealthCheck(VEXAC_HANDLE hBus, DWORD* pdwState) {
  if (pdwState == nullptr) return E_POINTER;
  std::shared_ptr<ITransport> spTransport;
  {
    GenLib::CMutexLock lock(m_mutex);
    if (m_mapBuses.count(hBus) == 0) return E_INVALIDARG;
    // The shared copy keeps the transport alive through IsHealthy even if another thread closes
    // the last bus in between.
    spTransport = m_spTransport;
  }
  HRESULT hrUnhealthy = CControl::Get().Unhealthy();
  if (hrUnhealthy != 0) return hrUnhealthy;
  if (!spTransport || !spTransport->IsHealthy()) return kDisconnected;
  *pdwState = 0;
  return S_OK;
}

HRESULT CBus::OpenTopic(VEXAC_HANDLE hBus, const GUID* pTopic, VEXAC_HANDLE* phTopic) {
  if (pTopic == nullptr || phTopic == nullptr) return E_POINTER;
  GenLib::CMutexLock lock(m_mutex);
  if (m_mapBuses.count(hBus) == 0) return E_INVALIDARG;
  VEXAC_HANDLE hTopic = NewHandle();
  m_mapTopics.emplace(hTopic, CTopic{*pTopic, hBus, 0});
  *phTopic = hTopic;
  return S_OK;
}

HRESULT CBus::CloseTopic(VEXAC_HANDLE hTopic) {
  GenLib::CMutexLock lock(m_mutex);
  if (m_mapTopics.count(hTopic) == 0) return E_INVALIDARG;
  CloseTopicLocked(hTopic);
  return S_OK;
}

void CBus::CloseTopicLocked(VEXAC_HANDLE hTopic) {
  auto itTopic = m_mapTopics.find(hTopic);
  // Mostly its sinks were closed first: then the topic's other subscribers
  // are not looked at.
  auto itSubs = itTopic->second.dwSinks == 0 ? m_mapSubscribers.end()
                                             : m_mapSubscribers.find(itTopic->second.guid);
  if (itSubs != m_mapSubscribers.end()) {
    std::vector<VEXAC_HANDLE> vecSinks = itSubs->second;
    for (VEXAC_HANDLE hSink : vecSinks) {
      CSink& sink = m_mapSinks[hSink];
      if (sink.hTopic == hTopic) UnsubscribeLocked(hSink, sink);
    }
  }
  m_mapTopics.erase(itTopic);
}

HRESULT CBus::CreateSink(PFN_VEXAC_DELIVERY pfnDelivery, void* pContext, VEXAC_HANDLE* phSink) {
  if (pfnDelivery == nullptr || phSink == nullptr) return E_POINTER;
  GenLib::CMutexLock lock(m_mutex);
  VEXAC_HANDLE hSink = NewHandle();
  m_mapSinks.emplace(hSink, CSink{pfnDelivery, pContext, 0, 0});
  *phSink = hSink;
  return S_OK;
}

HRESULT CBus::CloseSink(VEXAC_HANDLE hSink) {
  GenLib::CMutexLock lock(m_mutex);
  auto it = m_mapSinks.find(hSink);
  if (it == m_mapSinks.end()) return E_INVALIDARG;
  // Unsubscribing first keeps closed handles out of the subscriber lists. Deliver looks listed
  // sinks up with operator[], which would create an entry without a callback for a missing one.
  UnsubscribeLocked(hSink, it->second);
  m_mapSinks.erase(it);
  return S_OK;
}

HRESULT CBus::Subscribe(VEXAC_HANDLE hTopic, VEXAC_HANDLE hSink) {
  GenLib::CMutexLock lock(m_mutex);
  auto itTopic = m_mapTopics.find(hTopic);
  auto itSink = m_mapSinks.find(hSink);
  if (itTopic == m_mapTopics.end() || itSink == m_mapSinks.end()) return E_INVALIDARG;
  if (itSink->second.hTopic != 0) return kAlreadySubscribed;
  std::vector<VEXAC_HANDLE>& vecSinks = m_mapSubscribers[itTopic->second.guid];
  if (vecSinks.empty() && m_spTransport) {
    HRESULT hr = m_spTransport->Watch(itTopic->second.guid);
    if (FAILED(hr)) {
      m_mapSubscribers.erase(itTopic->second.guid);
      return hr;
    }
  }
  itSink->second.dwIndex = static_cast<DWORD>(vecSinks.size());
  vecSinks.push_back(hSink);
  itSink->second.hTopic = hTopic;
  ++itTopic->second.dwSinks;
  ++m_dwSubscriptions;
  return S_OK;
}

HRESULT CBus::Unsubscribe(VEXAC_HANDLE hSink) {
  GenLib::CMutexLock lock(m_mutex);
  auto it = m_mapSinks.find(hSink);
  if (it == m_mapSinks.end()) return E_INVALIDARG;
  return UnsubscribeLocked(hSink, it->second) ? S_OK : S_FALSE;
}

bool CBus::UnsubscribeLocked(VEXAC_HANDLE hSink, CSink& sink) {
  if (sink.hTopic == 0) return false;
  auto itTopic = m_mapTopics.find(sink.hTopic);
  sink.hTopic = 0;
  --m_dwSubscriptions;
  if (itTopic == m_mapTopics.end()) return true;
  --itTopic->second.dwSinks;
  auto itSubs = m_mapSubscribers.find(itTopic->second.guid);
  if (itSubs == m_mapSubscribers.end()) return true;
  std::vector<VEXAC_HANDLE>& vecSinks = itSubs->second;
  if (sink.dwIndex < vecSinks.size() && vecSinks[sink.dwIndex] == hSink) {
    const VEXAC_HANDLE hLast = vecSinks.back();
    vecSinks[sink.dwIndex] = hLast;
    vecSinks.pop_back();
    auto itLast = m_mapSinks.find(hLast);
    if (hLast != hSink && itLast != m_mapSinks.end()) itLast->second.dwIndex = sink.dwIndex;
  }
  if (vecSinks.empty()) {
    if (m_spTransport) m_spTransport->Unwatch(itSubs->first);
    m_mapSubscribers.erase(itSubs);
  }
  return true;
}

HRESULT CBus::Publish(VEXAC_HANDLE hTopic, const WCHAR* pwszText, DWORD dwTextLen,
                      DWORD* pdwMessageId) {
  if (pdwMessageId == nullptr || (pwszText == nullptr && dwTextLen != 0)) return E_POINTER;
  GUID guidTopic;
  std::shared_ptr<ITransport> spTransport;
  DWORD dwMessageId;
  {
    GenLib::CMutexLock lock(m_mutex);
    auto it = m_mapTopics.find(hTopic);
    if (it == m_mapTopics.end()) return E_INVALIDARG;
    guidTopic = it->second.guid;
    spTransport = m_spTransport;
    // The number is used up even if the publish fails later: after a failed 7 the next success
    // reports 8. Callers may rely on ids rising, not on their being consecutive, until the counter
    // wraps.
    dwMessageId = ++m_dwMessageId;
  }
  if (!spTransport) return kDisconnected;
  if (dwTextLen >= CControl::kLargeText) CControl::Get().ForgetPublished();
  std::shared_ptr<const std::wstring> spText;
  try {
    // Built from pointer and length, so embedded null characters survive. A null pointer gets here
    // only with length 0.
    spText = std::make_shared<const std::wstring>(pwszText != nullptr ? pwszText : L"", dwTextLen);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = spTransport->Publish(guidTopic, spText);
  if (FAILED(hr)) return hr;
  // Recorded only after the transport accepted the text, and sharing the same string rather than a
  // second copy.
  CControl::Get().RecordPublished(guidTopic, spText);
  *pdwMessageId = dwMessageId;
  return S_OK;
}

HRESULT CBus::Inject(VEXAC_HANDLE hSink, DWORD dwValid, DWORD dwReserved1, DWORD dwReserved2,
                     const WCHAR* pwszText, DWORD dwTextLen) {
  {
    GenLib::CMutexLock lock(m_mutex);
    if (hSink == 0 || m_mapSinks.count(hSink) == 0) return E_INVALIDARG;
  }
  // A nonzero hSink sends this to that sink alone, without a topic or a claim. Null text stays
  // null, and dwTextLen reaches the callback as given even then.
  CDelivery delivery{GUID(), hSink, dwValid, dwReserved1, dwReserved2, nullptr, dwTextLen, {}};
  try {
    if (pwszText != nullptr)
      delivery.spText = std::make_shared<const std::wstring>(pwszText, dwTextLen);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return Enqueue(std::move(delivery));
}

HRESULT CBus::OnText(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) {
  // A null pfnClaim marks text that needs no claim before delivery.
  return OnClaimedText(guidTopic, std::move(spText), CTextMark{nullptr, 0, 0});
}

HRESULT CBus::OnClaimedText(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText,
                            const CTextMark& mark) {
  // Read before the initializer below, where spText is moved from ahead of the length.
  DWORD dwTextLen = static_cast<DWORD>(spText->size());
  return Enqueue(CDelivery{guidTopic, 0, 1, 0, 0, std::move(spText), dwTextLen, mark});
}

HRESULT CBus::Enqueue(CDelivery&& delivery) {
  bool bWake = false;
  {
    GenLib::CMutexLock lock(m_qMutex);
    if (m_bStop) return kDisconnected;
    try {
      // The worker starts with the first delivery, and again with the first one after a Shutdown.
      if (!m_thread.joinable()) m_thread = std::thread(&CBus::Run, this);
      // Topic deliveries are numbered under the queue's lock, so numbers follow queue order.
      // Injected ones keep the value their caller chose.
      if (delivery.hSink == 0) delivery.dwReserved1 = ++m_dwSequence;
      m_queue.push_back(std::move(delivery));
      // The thread sleeps only on an empty queue, and only while it says so:
      // a thread still delivering finds the new one before it sleeps.
      bWake = m_bIdle;
      // Cleared here so that a second text queued before the thread wakes does not signal again.
      m_bIdle = false;
    } catch (const std::system_error&) {
      return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  // After the lock is left: woken inside it, the thread would only block on it.
  if (bWake) m_cvQueue.Signal();
  return S_OK;
}

void CBus::Run() {
  std::deque<CDelivery> batch;
  std::vector<CTarget> vecTargets;
  GenLib::CMutexLock lock(m_qMutex);
  for (;;) {
    while (!m_bStop && m_queue.empty()) {
      m_bIdle = true;
      m_cvQueue.Wait(m_qMutex);
    }
    m_bIdle = false;
    if (m_bStop) break;
    // Takes the whole queue in one step, so producers are not blocked while callbacks run.
    batch.swap(m_queue);
    // The queue now looks empty although its texts are undelivered; this flag keeps WaitIdle from
    // returning early.
    m_bBusy = true;
    lock.Unlock();
    bool bLarge = false;  // a large text went out: the record may be kept compact now
    for (const CDelivery& delivery : batch) {
      CControl::Get().HoldPoint(kDeliveryPoint, &m_bAbort);
      // Shutdown sets the flag to drop the rest of the batch, as clearing the queue does not reach
      // texts already taken from it.
      if (m_bAbort.load()) break;
      Deliver(delivery, vecTargets);
      bLarge = bLarge || delivery.dwTextLen >= CControl::kLargeText;
    }
    batch.clear();
    if (bLarge) CControl::Get().CompactPublished();
    // m_bStop cannot tell the thread to end here: a Shutdown called from a callback has already
    // set it back to false by now.
    lock.Lock();
    // Released from inside a callback: this thread is no longer the one.
    if (m_thread.get_id() != std::this_thread::get_id()) break;
    m_bBusy = false;
    if (m_queue.empty()) m_cvIdle.SignalAll();
  }
}

// Picks the targets under m_mutex but calls them after leaving it, so a callback can subscribe,
// publish or close handles without blocking on that lock.
void CBus::Deliver(const CDelivery& delivery, std::vector<CTarget>& vecTargets) {
  vecTargets.clear();
  {
    GenLib::CMutexLock lock(m_mutex);
    if (delivery.hSink != 0) {
      auto it = m_mapSinks.find(delivery.hSink);
      if (it != m_mapSinks.end()) vecTargets.push_back(CTarget{it->first, it->second.pfnDelivery});
    } else {
      auto it = m_mapSubscribers.find(delivery.guidTopic);
      if (it != m_mapSubscribers.end())
        for (VEXAC_HANDLE hSink : it->second)
          vecTargets.push_back(CTarget{hSink, m_mapSinks[hSink].pfnDelivery});
      // Claimed only when it reaches a sink: a text nobody takes (its
      // subscription ended while it waited here) leaves the transport's
      // position before it, and the subscription that resumes brings it.
      if (!vecTargets.empty() && delivery.mark.pfnClaim != nullptr &&
          !delivery.mark.pfnClaim(delivery.guidTopic, delivery.mark.ullWatch,
                                  delivery.mark.ullSequence))
        vecTargets.clear();
    }
  }
  const WCHAR* pwszText = delivery.spText ? delivery.spText->c_str() : nullptr;
  for (const CTarget& target : vecTargets)
    target.pfnDelivery(target.hSink, delivery.dwValid, delivery.dwReserved1, delivery.dwReserved2,
                       pwszText, delivery.dwTextLen);
}

// The deadline is fixed once, so early wake-ups do not extend the wait. At the timeout the state
// is tested again, as the last batch may just have ended. Called from a callback, it waits out the
// timeout, because its own batch keeps m_bBusy set.
bool CBus::WaitIdle(DWORD dwTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  GenLib::CMutexLock lock(m_qMutex);
  while (!m_queue.empty() || m_bBusy) {
    if (!m_cvIdle.WaitUntil(m_qMutex, deadline)) return m_queue.empty() && !m_bBusy;
  }
  return true;
}

void CBus::CountOpen(DWORD* pdwBuses, DWORD* pdwTopics, DWORD* pdwSinks, DWORD* pdwSubscriptions) {
  GenLib::CMutexLock lock(m_mutex);
  if (pdwBuses != nullptr) *pdwBuses = static_cast<DWORD>(m_mapBuses.size());
  if (pdwTopics != nullptr) *pdwTopics = static_cast<DWORD>(m_mapTopics.size());
  if (pdwSinks != nullptr) *pdwSinks = static_cast<DWORD>(m_mapSinks.size());
  if (pdwSubscriptions != nullptr) *pdwSubscriptions = m_dwSubscriptions;
}

// Empties the tables and closes the transport first, to cut off the source of texts, then stops
// the worker. The flags are reset at the end, so the bus can be opened again.
void CBus::Shutdown() {
  std::shared_ptr<ITransport> spTransport;
  {
    GenLib::CMutexLock lock(m_mutex);
    spTransport.swap(m_spTransport);
    m_mapBuses.clear();
    m_mapTopics.clear();
    m_mapSinks.clear();
    m_mapSubscribers.clear();
    m_dwSubscriptions = 0;
  }
  if (spTransport) spTransport->Close();

  std::thread thread;
  {
    GenLib::CMutexLock lock(m_qMutex);
    m_bStop = true;
    m_bAbort.store(true);
    m_queue.clear();
    // Taking the thread out of m_thread under the lock lets Run recognise, by comparing ids, that
    // it has been released.
    thread.swap(m_thread);
  }
  m_cvQueue.SignalAll();
  CControl::Get().Wake();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // released from inside a callback: the thread ends on return
    else
      thread.join();
  }
  {
    GenLib::CMutexLock lock(m_qMutex);
    m_bStop = false;
    m_bAbort.store(false);
    // A worker that left in the middle of a batch does not clear this itself, and WaitIdle would
    // otherwise wait for a batch that no longer exists.
    m_bBusy = false;
  }
  m_cvIdle.SignalAll();
}

}  // namespace tavrovexac
