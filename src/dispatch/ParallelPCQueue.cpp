#include "dispatch/ParallelPCQueue.h"

#include <iterator>
#include <new>
#include <vector>

#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/DispatchDetail.h"

namespace {

constexpr DWORD kQueueTimeoutMs = 3000;  // each wait of Produce and Consume
constexpr size_t kMaxWorkerItems = 100;  // pending records per worker
constexpr size_t kMaxBacklog = 100000;   // records the transfer thread holds back

}  // namespace

using DispatchDetail::kRetryMs;
using DispatchDetail::Low32;
using DispatchDetail::Tid;

std::atomic<LONG> CParallelPCQueue::s_lTransferCount{1};

CParallelPCQueue::CParallelPCQueue()
    : m_nWorkThreadCount(5),
      m_bExit(false),
      m_nBacklog(0),
      m_bBacklog(false),
      m_bWorkerProgress(true),
      m_nSuspended(0),
      m_hTransferThread(nullptr),
      m_bTransferEnded(true),
      m_hWorkerProgress(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][CParallelPCQueue] Enter");
}

CParallelPCQueue::~CParallelPCQueue() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][~CParallelPCQueue] Enter");
  // An owner that forgot Uninitialize would leave threads running on freed
  // memory; stop them here instead.
  if (m_hTransferThread != nullptr || !m_mapWorkThreadInfo.empty()) Uninitialize();
  // Needed even when no thread ever ran: Dispatch does not check that Initialize was called, so
  // records may be waiting here whose counts would otherwise stay up in the tracker.
  DiscardQueuedItems();
  if (m_hWorkerProgress != nullptr) CloseHandle(m_hWorkerProgress);
}

// Because the event is auto-reset, progress made between a failed search and this wait is kept and
// ends the wait at once. The Sleep after WAIT_FAILED matters because a failed wait returns
// immediately, and the caller's loop would otherwise spin. An ordinary time-out does not sleep a
// second time. Callers must look at the exit flag afterwards, since a stop does not set this
// event; they notice it within about 100 ms.
void CParallelPCQueue::WaitForWorkerProgress() {
  // Retries as soon as a worker took a record or became free, at the latest
  // after the step; without the event, the plain step.
  if (m_hWorkerProgress == nullptr ||
      WaitForSingleObject(m_hWorkerProgress, kRetryMs) == WAIT_FAILED)
    Sleep(kRetryMs);
}

void CParallelPCQueue::SignalWorkerProgress() {
  m_bWorkerProgress.store(true);
  if (m_hWorkerProgress != nullptr) SetEvent(m_hWorkerProgress);
}

// Workers start before the transfer thread, which reads the pool table without a lock and so must
// find it complete. Uninitialize also runs after a failed InitWorkThread that has already cleaned
// up; that is harmless, as the table is empty and the transfer handle null by then.
int CParallelPCQueue::Initialize() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Initialize] Enter");
  int nRet = 0;
  if (!InitWorkThread()) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][Initialize] InitWorkThread Error");
    Uninitialize();
    nRet = VEXAEP_E_FAIL;
  } else if (!InitTransferThread()) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][Initialize] InitTransferThread Error");
    Uninitialize();
    nRet = VEXAEP_E_FAIL;
  } else {
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Initialize] Ok");
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Initialize] Leave");
  return nRet;
}

void CParallelPCQueue::Uninitialize() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Uninitialize] Enter");
  // The transfer thread first: once it has ended nobody hands workers new
  // records and the pool table may change.
  UnInitTransferThread();
  DiscardBacklog();
  UnInitWorkThread();
  DiscardQueuedItems();
  // Subscribers destroyed from callbacks whose destruction no worker ran.
  CDeliveryTracker::RunDueDestroys();
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Uninitialize] Leave");
}

int CParallelPCQueue::Dispatch(const _VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Dispatch] Enter");
  if (!IsValidVexaItem(item)) return VEXAEP_E_FAIL;
  // A subscriber that is being destroyed takes no more records.
  if (!CDeliveryTracker::Accepted(item.pSubscribeCallback)) return VEXAEP_E_FAIL;

  int nRet = 0;
  {
    GenLib::CLockGuard guard(m_lockDispatch);
    if (IsExiting()) {
      // Stopped: nothing would ever take the record out of the queue again.
      VEXA_LOG(3, L"[vexaep][CParallelPCQueue][Dispatch] Exit");
      nRet = VEXAEP_E_FAIL;
    } else if (!m_queueVexaCallback.Produce(item, kQueueTimeoutMs)) {
      VEXA_LOG(3, L"[vexaep][CParallelPCQueue][Dispatch] Produce Error");
      nRet = VEXAEP_E_FAIL;
    }
  }
  // The transfer thread waits for a worker's progress while it holds records
  // back; a new record may be one it can hand on at once.
  if (nRet == 0 && m_bBacklog.load() && m_hWorkerProgress != nullptr) SetEvent(m_hWorkerProgress);
  // Not here the destruction of a subscriber retired meanwhile: the caller
  // (the bus library's delivery thread) holds the proxy's registry lock.
  if (nRet != 0) CDeliveryTracker::Finished(item.pSubscribeCallback, false);
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Dispatch] Leave");
  return nRet;
}

// Two of these checks protect values with a special meaning: a null subscriber is the stop's
// wake-up record, and a zero sink would give a record without a subscription the key 0, which
// marks a free worker.
bool CParallelPCQueue::IsValidVexaItem(const _VEXA_CALLBACK_ITEM& item) const {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][IsValidVexaItem] Enter");
  // No failure line: an incomplete record is refused silently.
  const bool bValid = item.hVexaSink != 0 && item.pSubscribeCallback != nullptr &&
                      item.pData != nullptr && item.uiLength != 0;
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][IsValidVexaItem] Leave");
  return bValid;
}

// Starts the pool or leaves none of it: if the fourth worker fails, the three already in the table
// are stopped, joined and freed. That also sets the exit flag, so the object cannot be started
// afterwards.
bool CParallelPCQueue::InitWorkThread() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitWorkThread] Enter");
  bool bOk = true;
  for (int i = 0; i < m_nWorkThreadCount; ++i) {
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitWorkThread] <<<<<<<<<< %d >>>>>>>>>>", i);
    _WORK_THREAD_DATA* pWorkThreadData = NewWorkThreadData();
    if (pWorkThreadData == nullptr) {
      VEXA_LOG(3, L"[vexaep][CParallelPCQueue][InitWorkThread] NewWorkThreadData Error");
      UnInitWorkThread();
      bOk = false;
      break;
    }
    unsigned uThreadId = 0;
    // The data must be complete before this call, since the thread may run before _beginthreadex
    // returns.
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, WorkThreadRoutine, pWorkThreadData, 0, &uThreadId));
    if (hThread == nullptr) {
      VEXA_LOG(3, L"[vexaep][CParallelPCQueue][InitWorkThread] _beginthreadex Work Thread Error");
      // This data is not in the table yet, so UnInitWorkThread would not find it and it has to be
      // freed separately.
      DelWorkThreadData(pWorkThreadData);
      UnInitWorkThread();
      bOk = false;
      break;
    }
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitWorkThread] New Work Thread Tid: %d",
             static_cast<int>(uThreadId));
    m_mapWorkThreadInfo.insert(std::make_pair(hThread, pWorkThreadData));
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitWorkThread] Insert OK");
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitWorkThread] Leave");
  return bOk;
}

// Stops the workers one at a time, in handle order. Entries whose data is already freed stay in
// the table until the loop ends; WakeForExit only looks up the worker being stopped, whose data is
// still alive.
void CParallelPCQueue::UnInitWorkThread() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitWorkThread] Enter");
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitWorkThread]  m_mapWorkThreadInfo.size(): %d",
           static_cast<int>(m_mapWorkThreadInfo.size()));
  for (auto& entry : m_mapWorkThreadInfo) {
    NotifyWorkThreadExit(entry.first);
    DelWorkThreadData(entry.second);
  }
  // Emptied, so that a second call finds nothing to stop or free.
  m_mapWorkThreadInfo.clear();
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitWorkThread] Leave");
}

// Returns data with its event, a key of 0 (free) and the back pointer set, or null with nothing
// left allocated. The caller owns it and gives it back through DelWorkThreadData.
_WORK_THREAD_DATA* CParallelPCQueue::NewWorkThreadData() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][NewWorkThreadData] Enter");
  _WORK_THREAD_DATA* pWorkThreadData = new (std::nothrow) _WORK_THREAD_DATA;
  if (pWorkThreadData == nullptr) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][NewWorkThreadData] new error");
  } else {
    pWorkThreadData->hWorkEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (pWorkThreadData->hWorkEvent == nullptr) {
      VEXA_LOG(3, L"[vexaep][CParallelPCQueue][NewWorkThreadData] CreateEventW Error: %d",
               static_cast<int>(GetLastError()));
      delete pWorkThreadData;
      pWorkThreadData = nullptr;
    } else {
      {
        GenLib::CLockGuard guard(pWorkThreadData->lockItem);
        pWorkThreadData->ullOrderKey = 0;
      }
      pWorkThreadData->pPCQueue = this;
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][NewWorkThreadData] Leave");
  return pWorkThreadData;
}

// The worker must have ended, or never have started, because its event and its lock go away here.
// Null is accepted.
void CParallelPCQueue::DelWorkThreadData(_WORK_THREAD_DATA* pWorkThreadData) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][DelWorkThreadData] Enter");
  if (pWorkThreadData != nullptr) {
    if (pWorkThreadData->hWorkEvent != nullptr) {
      CloseHandle(pWorkThreadData->hWorkEvent);
      pWorkThreadData->hWorkEvent = nullptr;
    }
    // Records the worker never ran are discarded with their text, counted
    // out after the lock is left.
    std::deque<_VEXA_CALLBACK_ITEM> dqLeft;
    {
      GenLib::CLockGuard guard(pWorkThreadData->lockItem);
      // Swapping empties the sequence in one short step. Finished may run the destructor of a
      // retired subscriber, which should not happen under the worker's lock.
      dqLeft.swap(pWorkThreadData->dqSubscribeItem);
    }
    for (const _VEXA_CALLBACK_ITEM& item : dqLeft)
      CDeliveryTracker::Finished(item.pSubscribeCallback);
    delete pWorkThreadData;
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][DelWorkThreadData] Leave");
}

bool CParallelPCQueue::InitTransferThread() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitTransferThread] Enter");
  bool bOk = true;
  unsigned uThreadId = 0;
  HANDLE hThread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, TransferThreadRoutine, this, 0, &uThreadId));
  if (hThread == nullptr) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][InitTransferThread] _beginthreadex Error");
    bOk = false;
  } else {
    m_bTransferEnded.store(false);
    m_hTransferThread = hThread;
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitTransferThread] New Thread Tid: %d",
             static_cast<int>(uThreadId));
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InitTransferThread] Leave");
  return bOk;
}

// Also runs when the transfer thread was never started: the handle is null then, and the call
// below only sets the exit flag.
void CParallelPCQueue::UnInitTransferThread() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitTransferThread] Enter");
  NotifyWorkThreadExit(m_hTransferThread);
  m_hTransferThread = nullptr;
  m_bTransferEnded.store(true);
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitTransferThread] Leave");
}

// Serves the transfer thread and the workers alike. It must not run on one of those threads, which
// would then wait for its own end forever.
void CParallelPCQueue::NotifyWorkThreadExit(HANDLE hThread) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][NotifyWorkThreadExit] Enter");
  // Set before the wake-up: a thread woken earlier could find the flag still clear and go back to
  // its wait.
  m_bExit.store(true);
  if (hThread != nullptr) {
    WakeForExit(hThread);
    // No time limit: a worker may be inside a long callback.
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][NotifyWorkThreadExit] Leave");
}

void CParallelPCQueue::WakeForExit(HANDLE hThread) {
  // Only the thread being stopped, so that the threads end one after the
  // other in the order they are stopped, each from its idle wait.
  if (hThread == m_hTransferThread) {
    // A record without a subscriber (which Dispatch never accepts) ends the
    // transfer thread's wait; if the queue is full that thread is not waiting.
    m_queueVexaCallback.Produce(_VEXA_CALLBACK_ITEM(), 0);
    return;
  }
  auto it = m_mapWorkThreadInfo.find(hThread);
  if (it != m_mapWorkThreadInfo.end()) SetEvent(it->second->hWorkEvent);
}

void CParallelPCQueue::DiscardQueuedItems() {
  // One record at a time, each counted out after the lock is left: the last
  // record of a retired endpoint destroys it, and its destructor takes locks
  // that a delivery holds while it waits for this one in Dispatch. Nothing
  // enters meanwhile: Dispatch refuses records once the dispatcher exits.
  for (;;) {
    _VEXA_CALLBACK_ITEM item;
    {
      GenLib::CLockGuard guard(m_lockDispatch);
      if (!m_queueVexaCallback.Consume(item, 0)) return;
    }
    CDeliveryTracker::Finished(item.pSubscribeCallback);
  }
}

unsigned __stdcall CParallelPCQueue::TransferThreadRoutine(void* pParam) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Enter");
  CDeliveryTracker::CDispatcherThreadScope dispatcherThread;
  CParallelPCQueue* pThis = static_cast<CParallelPCQueue*>(pParam);
  while (pThis != nullptr && !pThis->IsExiting()) {
    pThis->MoveBacklog();
    _VEXA_CALLBACK_ITEM item;
    if (pThis->m_nBacklog >= kMaxBacklog) {
      // Full: the queue holds the records until the workers catch up.
      pThis->WaitForWorkerProgress();
      continue;
    }
    if (pThis->m_nBacklog != 0) {
      // A worker's progress or a new record ends the wait.
      if (!pThis->m_queueVexaCallback.Consume(item, 0)) {
        pThis->WaitForWorkerProgress();
        continue;
      }
    } else if (!pThis->m_queueVexaCallback.Consume(item, kQueueTimeoutMs)) {
      continue;
    }
    // A record without a subscriber is a wake-up: the stop, or a worker
    // that was suspended.
    if (item.pSubscribeCallback == nullptr) continue;

    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Transfer(%d)", Tid());
    pThis->LogVexaSubscribeItem(item);
    pThis->PlaceOrHold(item);
  }
  VEXA_LOG_STATUS(3, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Exit");
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Leave");
  return 0;
}

bool CParallelPCQueue::TryPlace(const _VEXA_CALLBACK_ITEM& item) {
  const ULONGLONG ullOrderKey = OrderKeyOf(item);
  // A worker already serving the subscription keeps its order (also across
  // a move to a new sink); only the transfer thread gives a worker a key, so
  // what it finds here stays until it hands the record over.
  for (auto& entry : m_mapWorkThreadInfo) {
    _WORK_THREAD_DATA* pWorker = entry.second;
    bool bWasEmpty = false;
    {
      GenLib::CLockGuard guard(pWorker->lockItem);
      if (pWorker->ullOrderKey != ullOrderKey) continue;
      // Suspended: its records are about to move to another worker.
      if (pWorker->bSuspended || pWorker->dqSubscribeItem.size() >= kMaxWorkerItems) return false;
      bWasEmpty = pWorker->dqSubscribeItem.empty();
      pWorker->dqSubscribeItem.push_back(item);
    }
    // A worker with records still queued takes this one in the same drain.
    if (bWasEmpty) SetEvent(pWorker->hWorkEvent);
    return true;
  }
  for (auto& entry : m_mapWorkThreadInfo) {
    _WORK_THREAD_DATA* pWorker = entry.second;
    {
      GenLib::CLockGuard guard(pWorker->lockItem);
      if (!pWorker->IsFree()) continue;
      pWorker->ullOrderKey = ullOrderKey;
      pWorker->dqSubscribeItem.push_back(item);
    }
    SetEvent(pWorker->hWorkEvent);
    return true;
  }
  return false;
}

void CParallelPCQueue::PlaceOrHold(const _VEXA_CALLBACK_ITEM& item) {
  const ULONGLONG ullOrderKey = OrderKeyOf(item);
  auto it = m_mapBacklog.find(ullOrderKey);
  // Behind older records of its subscription, or where no worker takes it.
  if (it == m_mapBacklog.end() && TryPlace(item)) return;
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][PlaceOrHold] No Worker Takes It Now, Held");
  if (it == m_mapBacklog.end())
    it = m_mapBacklog.emplace(ullOrderKey, std::deque<_VEXA_CALLBACK_ITEM>()).first;
  it->second.push_back(item);
  ++m_nBacklog;
  m_bBacklog.store(true);
}

void CParallelPCQueue::MoveBacklog() {
  // Records queued on suspended workers go back, in front of their
  // subscription's later ones. A worker suspended after the look wakes the
  // transfer thread, which then looks again.
  bool bMoved = false;
  for (auto& entry : m_mapWorkThreadInfo) {
    if (m_nSuspended.load() == 0) break;
    _WORK_THREAD_DATA* pWorker = entry.second;
    std::deque<_VEXA_CALLBACK_ITEM> dqTaken;
    ULONGLONG ullOrderKey = 0;
    {
      GenLib::CLockGuard guard(pWorker->lockItem);
      if (!pWorker->bSuspended || pWorker->ullOrderKey == 0) continue;
      ullOrderKey = pWorker->ullOrderKey;
      dqTaken.swap(pWorker->dqSubscribeItem);
      pWorker->ullOrderKey = 0;
      pWorker->bDetached = true;
    }
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][MoveBacklog] %d Records Of A Suspended Worker Move",
             static_cast<int>(dqTaken.size()));
    // Its subscription is free for another worker now, records or not.
    bMoved = true;
    if (dqTaken.empty()) continue;
    std::deque<_VEXA_CALLBACK_ITEM>& dqHeld = m_mapBacklog[ullOrderKey];
    m_nBacklog += dqTaken.size();
    dqHeld.insert(dqHeld.begin(), dqTaken.begin(), dqTaken.end());
  }
  // Without a worker's change since the last walk no held record can move.
  const bool bProgress = m_bWorkerProgress.exchange(false);
  if (!bMoved && !bProgress) return;
  for (auto it = m_mapBacklog.begin(); it != m_mapBacklog.end();) {
    std::deque<_VEXA_CALLBACK_ITEM>& dqHeld = it->second;
    while (!dqHeld.empty() && TryPlace(dqHeld.front())) {
      dqHeld.pop_front();
      --m_nBacklog;
    }
    it = dqHeld.empty() ? m_mapBacklog.erase(it) : std::next(it);
  }
  m_bBacklog.store(m_nBacklog != 0);
}

void CParallelPCQueue::DiscardBacklog() {
  for (const auto& entry : m_mapBacklog)
    for (const _VEXA_CALLBACK_ITEM& item : entry.second)
      CDeliveryTracker::Finished(item.pSubscribeCallback);
  m_mapBacklog.clear();
  m_nBacklog = 0;
  m_bBacklog.store(false);
}

// Logs the text's address and length, not its content. The length is in hexadecimal, so 256
// characters show as 0x00000100.
void CParallelPCQueue::LogVexaSubscribeItem(const _VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] Enter");
  // fetch_add returns the value before the increment, so the first record is number 1. Numbers are
  // given as records leave the queue, before a worker is found, so a record dropped later has used
  // one too.
  const LONG lTransfer = s_lTransferCount.fetch_add(1);
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem]  >>>>> Transfer: %d <<<<<",
           static_cast<int>(lTransfer));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] hVexaSink: 0x%08x",
           static_cast<unsigned>(item.hVexaSink));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] pSubscribeCallback: 0x%08x",
           Low32(item.pSubscribeCallback));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] pData: 0x%08x",
           Low32(item.pData.get()));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] uiLength: 0x%08x",
           static_cast<unsigned>(item.uiLength));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] pContext: 0x%08x",
           Low32(item.pContext));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] Leave");
}
