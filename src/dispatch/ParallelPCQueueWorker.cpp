// The dispatcher's worker side: each worker drains the records the transfer
// thread gave it, decodes their text and calls the subscriber.
#include <string.h>

#include <new>

#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/DispatchDetail.h"
#include "dispatch/ParallelPCQueue.h"
#include "genlib/Base64.h"

using DispatchDetail::kRetryMs;
using DispatchDetail::kWorkWaitMs;
using DispatchDetail::Low32;
using DispatchDetail::Tid;

namespace DispatchDetail {
thread_local _WORK_THREAD_DATA* t_pCurrentWorker = nullptr;
}  // namespace DispatchDetail

unsigned __stdcall CParallelPCQueue::WorkThreadRoutine(void* pParam) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] Enter");
  _WORK_THREAD_DATA* pWorkThreadData = static_cast<_WORK_THREAD_DATA*>(pParam);
  if (pWorkThreadData == nullptr) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] pWorkThreadData Error");
  } else if (pWorkThreadData->pPCQueue == nullptr) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] pWorkThreadData->pPCQueue Error");
  } else {
    CDeliveryTracker::CDispatcherThreadScope dispatcherThread;
    DispatchDetail::t_pCurrentWorker = pWorkThreadData;
    CParallelPCQueue* pThis = pWorkThreadData->pPCQueue;
    for (;;) {
      // An idle worker ends only after the transfer thread, which is stopped
      // first: a wait that times out meanwhile just waits again.
      if (pThis->IsExiting() && pThis->m_bTransferEnded.load()) {
        VEXA_LOG_STATUS(3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] %d: Exit", Tid());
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
        VEXA_LOG_STATUS(
            3, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] %d: LoopDrainSubscribeItem Exit",
            Tid());
        break;
      }
    }
  }
  DispatchDetail::t_pCurrentWorker = nullptr;
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][WorkThreadRoutine] Leave");
  return 0;
}

bool CParallelPCQueue::LoopDrainSubscribeItem(_WORK_THREAD_DATA* pWorkThreadData) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] Enter");
  bool bGoOn = true;
  if (IsExiting()) {
    VEXA_LOG_STATUS(
        3, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: WorkThreadRoutine Exit", Tid());
    bGoOn = false;
  } else {
    for (;;) {
      _VEXA_CALLBACK_ITEM item;
      bool bEmpty = false;
      {
        GenLib::CLockGuard guard(pWorkThreadData->lockItem);
        VEXA_LOG_STATUS(3, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: Count: %d",
                        Tid(), static_cast<int>(pWorkThreadData->dqSubscribeItem.size()));
        if (pWorkThreadData->dqSubscribeItem.empty()) {
          // Free again only now that the last callback has returned (also
          // when its subscription moved on while the callback was suspended).
          pWorkThreadData->ullOrderKey = 0;
          pWorkThreadData->bDetached = false;
          bEmpty = true;
        } else {
          item = pWorkThreadData->dqSubscribeItem.front();
          pWorkThreadData->dqSubscribeItem.pop_front();
        }
      }
      // Room in this worker, or a free worker: the transfer thread may go on.
      SignalWorkerProgress();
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
        VEXA_LOG_STATUS(
            3, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] %d: WorkThreadRoutine Exit",
            Tid());
        bGoOn = false;
        break;
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LoopDrainSubscribeItem] Leave");
  return bGoOn;
}

void CParallelPCQueue::InvokeCallback(_VEXA_CALLBACK_ITEM& item) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] Enter");
  try {
    // The text up to its first zero; uiLength plays no part in decoding.
    const char* pszText = item.pData.get();
    const size_t cchText = pszText != nullptr ? strlen(pszText) : 0;
    DWORD dwDataLen = 0;
    BYTE* pData = nullptr;
    if (Base64Decode(pszText, cchText, &dwDataLen, &pData) != 0) {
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
      // The decoded bytes are all the subscriber needs.
      item.pData.reset();
      CDeliveryTracker::CCallbackScope scope(item.pSubscribeCallback, item.spSubscription.get());
      // The buffer is the subscriber's from here on.
      item.pSubscribeCallback->Callback(item.guid, pData, dwDataLen, item.pContext);
    }
  } catch (...) {
    VEXA_LOG(3, L"[vexaep][CParallelPCQueue][InvokeCallback] Exception Error");
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][InvokeCallback] Leave");
}

namespace {

// Whether a text that decoded to no bytes still counts as data: the codec's
// size query asks for room (an incomplete last group, "YQ"), so it is
// delivered, empty; a text without any Base64 character is not.
bool HoldsBase64Group(const char* pszText, size_t cchText) {
  BYTE* pNone = nullptr;
  DWORD dwSize = 0;
  return GenLib::Base64DecodeBytes(pszText, cchText, &pNone, &dwSize) ==
         GenLib::kBase64BufferTooSmall;
}

}  // namespace

int CParallelPCQueue::Base64Decode(const char* pszText, size_t cchText, DWORD* pdwDataLen,
                                   BYTE** ppData) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Base64DecodeW] Enter");
  int nRet = 0;
  if (pszText == nullptr || cchText == 0 || pdwDataLen == nullptr || ppData == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    // One pass of the codec, into a buffer of the most the text can hold
    // (6 bits a character): a second pass only to learn the exact size would
    // read the whole text again. The buffer has at least one zero byte
    // behind the data, so the subscriber gets a terminated buffer.
    const uint64_t ullMost = (static_cast<uint64_t>(cchText) * 6 + 7) / 8;
    if (ullMost >= 0xFFFFFFFFull) {
      nRet = VEXAEP_E_OUTOFMEMORY;
    } else {
      BYTE* pBuffer = new (std::nothrow) BYTE[static_cast<size_t>(ullMost) + 1]();
      DWORD dwWritten = static_cast<DWORD>(ullMost);
      if (pBuffer == nullptr) {
        nRet = VEXAEP_E_OUTOFMEMORY;
      } else if (GenLib::Base64DecodeBytes(pszText, cchText, &pBuffer, &dwWritten) != 0 ||
                 (dwWritten == 0 && !HoldsBase64Group(pszText, cchText))) {
        // Not Base64, or no Base64 character in it: nothing to deliver.
        delete[] pBuffer;
        nRet = VEXAEP_E_BADTEXT;
      } else {
        *pdwDataLen = dwWritten;
        *ppData = pBuffer;
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][Base64DecodeW] Leave");
  return nRet;
}
