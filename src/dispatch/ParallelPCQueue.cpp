#include "dispatch/ParallelPCQueue.h"

#include <new>

#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/DispatchDetail.h"

namespace {

constexpr DWORD kQueueTimeoutMs = 3000;  // each wait of Produce and Consume
constexpr size_t kMaxWorkerItems = 100;  // pending records per worker

}  // namespace

using DispatchDetail::kRetryMs;
using DispatchDetail::Low32;
using DispatchDetail::Tid;

std::atomic<LONG> CParallelPCQueue::s_lTransferCount{1};

CParallelPCQueue::CParallelPCQueue()
    : m_nWorkThreadCount(5),
      m_bExit(false),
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
  DiscardQueuedItems();
  if (m_hWorkerProgress != nullptr) CloseHandle(m_hWorkerProgress);
}

void CParallelPCQueue::WaitForWorkerProgress() {
  // Retries as soon as a worker took a record or became free, at the latest
  // after the step; without the event, the plain step.
  if (m_hWorkerProgress == nullptr ||
      WaitForSingleObject(m_hWorkerProgress, kRetryMs) == WAIT_FAILED)
    Sleep(kRetryMs);
}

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
  // Not here the destruction of a subscriber retired meanwhile: the caller
  // (the bus library's delivery thread) holds the proxy's registry lock.
  if (nRet != 0) CDeliveryTracker::Finished(item.pSubscribeCallback, false);
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Dispatch] Leave");
  return nRet;
}

bool CParallelPCQueue::IsValidVexaItem(const _VEXA_CALLBACK_ITEM& item) const {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][IsValidVexaItem] Enter");
  // No failure line: an incomplete record is refused silently.
  const bool bValid = item.hVexaSink != 0 && item.pSubscribeCallback != nullptr &&
                      item.pData != nullptr && item.uiLength != 0;
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][IsValidVexaItem] Leave");
  return bValid;
}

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
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, WorkThreadRoutine, pWorkThreadData, 0, &uThreadId));
    if (hThread == nullptr) {
      VEXA_LOG(3, L"[vexaep][CParallelPCQueue][InitWorkThread] _beginthreadex Work Thread Error");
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

void CParallelPCQueue::UnInitTransferThread() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitTransferThread] Enter");
  NotifyWorkThreadExit(m_hTransferThread);
  m_hTransferThread = nullptr;
  m_bTransferEnded.store(true);
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][UnInitTransferThread] Leave");
}

void CParallelPCQueue::NotifyWorkThreadExit(HANDLE hThread) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][NotifyWorkThreadExit] Enter");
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
  GenLib::CLockGuard guard(m_lockDispatch);
  _VEXA_CALLBACK_ITEM item;
  while (m_queueVexaCallback.Consume(item, 0)) CDeliveryTracker::Finished(item.pSubscribeCallback);
}

unsigned __stdcall CParallelPCQueue::TransferThreadRoutine(void* pParam) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Enter");
  CDeliveryTracker::CDispatcherThreadScope dispatcherThread;
  CParallelPCQueue* pThis = static_cast<CParallelPCQueue*>(pParam);
  while (pThis != nullptr && !pThis->IsExiting()) {
    _VEXA_CALLBACK_ITEM item;
    if (!pThis->m_queueVexaCallback.Consume(item, kQueueTimeoutMs)) continue;
    if (item.pSubscribeCallback == nullptr) continue;  // the stop's wake-up

    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Transfer(%d)", Tid());
    pThis->LogVexaSubscribeItem(item);

    _WORK_THREAD_DATA* pWorkThreadData = pThis->SearchUsedWorkThread(item);
    if (pWorkThreadData == nullptr) {
      // Only when stopping: the record is discarded.
      CDeliveryTracker::Finished(item.pSubscribeCallback);
      break;
    }
    bool bWasIdle = false;
    if (pThis->InsertVexaSubItem(pWorkThreadData, item, &bWasIdle)) {
      // A worker with records still queued takes this one in the same drain.
      if (bWasIdle) SetEvent(pWorkThreadData->hWorkEvent);
    } else {
      CDeliveryTracker::Finished(item.pSubscribeCallback);
    }
  }
  VEXA_LOG_STATUS(3, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Exit");
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Leave");
  return 0;
}

_WORK_THREAD_DATA* CParallelPCQueue::SearchUsedWorkThread(const _VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchUsedWorkThread] Enter");
  _WORK_THREAD_DATA* pFound = nullptr;
  if (IsExiting()) {
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchUsedWorkThread] Exit");
  } else {
    for (;;) {
      // A worker already serving the subscription keeps its order (also
      // across a move to a new sink); else a free one.
      pFound = SearchBusyWorkThread(item);
      if (pFound == nullptr) pFound = SearchFreedWorkThread();
      if (pFound != nullptr) {
        VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchUsedWorkThread] Find it");
        break;
      }
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchUsedWorkThread] Error");
      WaitForWorkerProgress();
      if (IsExiting()) {
        VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchUsedWorkThread] Exit");
        break;
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchUsedWorkThread] Leave");
  return pFound;
}

_WORK_THREAD_DATA* CParallelPCQueue::SearchBusyWorkThread(const _VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchBusyWorkThread] Enter");
  const ULONGLONG ullOrderKey = OrderKeyOf(item);
  const DWORD hVexaSink = item.hVexaSink;
  _WORK_THREAD_DATA* pFound = nullptr;
  for (auto& entry : m_mapWorkThreadInfo) {
    _WORK_THREAD_DATA* pWorkThreadData = entry.second;
    GenLib::CLockGuard guard(pWorkThreadData->lockItem);
    if (pWorkThreadData->ullOrderKey != 0 && pWorkThreadData->ullOrderKey == ullOrderKey) {
      pFound = pWorkThreadData;
      break;
    }
  }
  if (pFound != nullptr)
    VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchBusyWorkThread] Find it, hVexaSink: 0x%08x\n",
             static_cast<unsigned>(hVexaSink));
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchBusyWorkThread] Leave");
  return pFound;
}

_WORK_THREAD_DATA* CParallelPCQueue::SearchFreedWorkThread() {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchFreedWorkThread] Enter");
  _WORK_THREAD_DATA* pFound = nullptr;
  for (auto& entry : m_mapWorkThreadInfo) {
    _WORK_THREAD_DATA* pWorkThreadData = entry.second;
    GenLib::CLockGuard guard(pWorkThreadData->lockItem);
    if (pWorkThreadData->ullOrderKey == 0) {
      pFound = pWorkThreadData;
      break;
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][SearchFreedWorkThread] Leave");
  return pFound;
}

bool CParallelPCQueue::InsertVexaSubItem(_WORK_THREAD_DATA* pWorkThreadData,
                                         const _VEXA_CALLBACK_ITEM& item, bool* pbWasEmpty) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InsertVexaSubItem] Enter");
  bool bOk = false;
  size_t nCount = 0;
  {
    GenLib::CLockGuard guard(pWorkThreadData->lockItem);
    nCount = pWorkThreadData->dqSubscribeItem.size();
  }
  for (;;) {
    if (IsExiting()) {
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InsertVexaSubItem] Exit");
      break;
    }
    if (nCount < kMaxWorkerItems) {
      GenLib::CLockGuard guard(pWorkThreadData->lockItem);
      pWorkThreadData->ullOrderKey = OrderKeyOf(item);
      *pbWasEmpty = pWorkThreadData->dqSubscribeItem.empty();
      pWorkThreadData->dqSubscribeItem.push_back(item);
      bOk = true;
      break;
    }
    WaitForWorkerProgress();
    GenLib::CLockGuard guard(pWorkThreadData->lockItem);
    nCount = pWorkThreadData->dqSubscribeItem.size();
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InsertVexaSubItem] Leave");
  return bOk;
}

void CParallelPCQueue::LogVexaSubscribeItem(const _VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] Enter");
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
