#include "dispatch/WorkerSuspension.h"

#include "diag/TraceLog.h"
#include "dispatch/DispatchDetail.h"
#include "dispatch/ParallelPCQueue.h"
#include "dispatch/WorkThreadData.h"

CWorkerSuspension::CWorkerSuspension() : m_pWorker(nullptr), m_eState(eNotWorker) {
  _WORK_THREAD_DATA* pWorker = DispatchDetail::t_pCurrentWorker;
  if (pWorker == nullptr || pWorker->pPCQueue == nullptr) return;
  CParallelPCQueue* pQueue = pWorker->pPCQueue;
  {
    GenLib::CLockGuard guard(pQueue->m_lockSuspend);
    GenLib::CLockGuard guardItem(pWorker->lockItem);
    // Nested (a wait inside a wait's callback): already suspended.
    if (pWorker->bSuspended) return;
    if (pQueue->m_nSuspended + 1 >= pQueue->m_nWorkThreadCount) {
      m_eState = eLastWorker;
      return;
    }
    ++pQueue->m_nSuspended;
    pWorker->bSuspended = true;
  }
  m_pWorker = pWorker;
  m_eState = eSuspended;
  // The transfer thread moves the records behind this worker at its next
  // look: wake it out of its waits for a record or for progress.
  pQueue->m_queueVexaCallback.Produce(_VEXA_CALLBACK_ITEM(), 0);
  pQueue->SignalWorkerProgress();
  VEXA_LOG(0, L"[vexaep][CWorkerSuspension] %d: Suspended", DispatchDetail::Tid());
}

CWorkerSuspension::~CWorkerSuspension() {
  if (m_pWorker == nullptr) return;
  CParallelPCQueue* pQueue = m_pWorker->pPCQueue;
  GenLib::CLockGuard guard(pQueue->m_lockSuspend);
  GenLib::CLockGuard guardItem(m_pWorker->lockItem);
  m_pWorker->bSuspended = false;
  --pQueue->m_nSuspended;
}

bool CWorkerSuspension::Stopping() const {
  return m_pWorker != nullptr && m_pWorker->pPCQueue->IsExiting();
}
