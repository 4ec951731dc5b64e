#include "dispatch/ParallelPCQueue.h"

#include <new>

#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "genlib/Base64.h"

namespace {

constexpr DWORD kQueueTimeoutMs = 3000;  // each wait of Produce and Consume
constexpr DWORD kWorkWaitMs = 3000;      // a worker's wait for its event
constexpr DWORD kRetryMs = 100;          // step while no worker can take a record
constexpr size_t kMaxWorkerItems = 100;  // pending records per worker

// Log lines show pointers and handles with their low 32 bits.
inline unsigned Low32(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
inline int Tid() { return static_cast<int>(GetCurrentThreadId()); }

}  // namespace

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
    if (pThis->InsertVexaSubItem(pWorkThreadData, item)) {
      SetEvent(pWorkThreadData->hWorkEvent);
    } else {
      CDeliveryTracker::Finished(item.pSubscribeCallback);
    }
  }
  VEXA_LOG(3, L"[vexaep][CParallelPCQueue][TransferThreadRoutine] Exit");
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
                                         const _VEXA_CALLBACK_ITEM& item) {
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

unsigned __stdcall CParallelPCQueue::WorkThreadRoutine(void* pParam) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] Enter");
  _WORK_THREAD_DATA* pWorkThreadData = static_cast<_WORK_THREAD_DATA*>(pParam);
  if (pWorkThreadData == nullptr) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] pWorkThreadData Error");
  } else if (pWorkThreadData->pPCQueue == nullptr) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] pWorkThreadData->pPCQueue Error");
  } else {
    CDeliveryTracker::CDispatcherThreadScope dispatcherThread;
    CParallelPCQueue* pThis = pWorkThreadData->pPCQueue;
    for (;;) {
      // An idle worker ends only after the transfer thread, which is stopped
      // first: a wait that times out meanwhile just waits again.
      if (pThis->IsExiting() && pThis->m_bTransferEnded.load()) {
        VEXA_LOG(3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] %d: Exit", Tid());
        break;
      }
      const DWORD dwWait = WaitForSingleObject(pWorkThreadData->hWorkEvent, kWorkWaitMs);
      if (dwWait == WAIT_TIMEOUT) {
        CDeliveryTracker::RunDueDestroys();
        continue;
      }
      if (dwWait != WAIT_OBJECT_0) {
        // A broken event must not turn the loop into a busy spin.
        Sleep(kRetryMs);
        continue;
      }
      // Woken for the stop: ends from the top of the loop, as an idle worker.
      if (pThis->IsExiting()) continue;
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] %d: Working", Tid());
      if (!pThis->LoopDrainSubscribeItem(pWorkThreadData)) {
        VEXA_LOG(3,
                 L"[vexaep][CParallelPCQueue][WorkThreadRoutine] %d: LoopDrainSubscribeItem Exit",
                 Tid());
        break;
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] Leave");
  return 0;
}

bool CParallelPCQueue::LoopDrainSubscribeItem(_WORK_THREAD_DATA* pWorkThreadData) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] Enter");
  bool bGoOn = true;
  if (IsExiting()) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: WorkThreadRoutine Exit",
             Tid());
    bGoOn = false;
  } else {
    for (;;) {
      _VEXA_CALLBACK_ITEM item;
      bool bEmpty = false;
      {
        GenLib::CLockGuard guard(pWorkThreadData->lockItem);
        VEXA_LOG(3, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: Count: %d", Tid(),
                 static_cast<int>(pWorkThreadData->dqSubscribeItem.size()));
        if (pWorkThreadData->dqSubscribeItem.empty()) {
          // Free again only now that the last callback has returned.
          pWorkThreadData->ullOrderKey = 0;
          bEmpty = true;
        } else {
          item = pWorkThreadData->dqSubscribeItem.front();
          pWorkThreadData->dqSubscribeItem.pop_front();
        }
      }
      // Room in this worker, or a free worker: the transfer thread may go on.
      if (m_hWorkerProgress != nullptr) SetEvent(m_hWorkerProgress);
      if (bEmpty) {
        VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: Produce\n", Tid());
        break;
      }
      ISubscribeCallback* pSubscriber = item.pSubscribeCallback;
      // Records of a cancelled subscription or of a subscriber being
      // destroyed are dropped: they would reach a later subscription or an
      // object that is going away.
      if (!IsSubscriptionEnded(item) && !CDeliveryTracker::IsRetired(pSubscriber)) {
        VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: Call InvokeCallback\n",
                 Tid());
        InvokeCallback(item);
      }
      item = _VEXA_CALLBACK_ITEM();
      // The last record of a retired subscriber destroys it here.
      CDeliveryTracker::Finished(pSubscriber);
      CDeliveryTracker::RunDueDestroys();
      if (IsExiting()) {
        VEXA_LOG(3,
                 L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: WorkThreadRoutine Exit",
                 Tid());
        bGoOn = false;
        break;
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] Leave");
  return bGoOn;
}

void CParallelPCQueue::InvokeCallback(const _VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] Enter");
  try {
    // The text up to its first zero; uiLength plays no part in decoding.
    std::wstring wstrText;
    if (item.pData != nullptr) wstrText.assign(item.pData.get());
    DWORD dwDataLen = 0;
    BYTE* pData = nullptr;
    if (Base64Decode(wstrText, &dwDataLen, &pData) != 0) {
      // Dropped without a line: the text does not decode.
      delete[] pData;
    } else {
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback]  hVexaSink\uFF1A %d\n",
               static_cast<int>(item.hVexaSink));
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] pData\uFF1A 0x%08x\n",
               Low32(item.pData.get()));
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] dwDataLen\uFF1A %d\n",
               static_cast<int>(dwDataLen));
      VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] pContext\uFF1A 0x%08x\n",
               Low32(item.pContext));
      CDeliveryTracker::CCallbackScope scope(item.pSubscribeCallback, item.spSubscription.get());
      // The buffer is the subscriber's from here on.
      item.pSubscribeCallback->Callback(item.guid, pData, dwDataLen, item.pContext);
    }
  } catch (...) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][InvokeCallback] Exception Error");
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] Leave");
}

int CParallelPCQueue::Base64Decode(const std::wstring& wstrText, DWORD* pdwDataLen, BYTE** ppData) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Base64DecodeW] Enter");
  int nRet = 0;
  if (wstrText.empty() || pdwDataLen == nullptr || ppData == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    // Sizing call: only "buffer too small" means there is something to decode.
    BYTE* pNone = nullptr;
    DWORD dwSize = 0;
    if (GenLib::Base64DecodeW(wstrText, &pNone, &dwSize) != GenLib::kBase64BufferTooSmall) {
      nRet = VEXAEP_E_BADTEXT;
    } else if (dwSize == 0xFFFFFFFFu) {
      nRet = VEXAEP_E_OUTOFMEMORY;
    } else {
      // One zero byte more than the data, so the subscriber gets a terminated buffer.
      BYTE* pBuffer = new (std::nothrow) BYTE[static_cast<size_t>(dwSize) + 1]();
      DWORD dwWritten = dwSize;
      if (pBuffer == nullptr) {
        nRet = VEXAEP_E_OUTOFMEMORY;
      } else if (GenLib::Base64DecodeW(wstrText, &pBuffer, &dwWritten) != 0) {
        delete[] pBuffer;
        nRet = VEXAEP_E_BADTEXT;
      } else {
        // The count of the second call: it can be below the sizing call's.
        *pdwDataLen = dwWritten;
        *ppData = pBuffer;
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Base64DecodeW] Leave");
  return nRet;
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
