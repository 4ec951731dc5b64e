// The message-request endpoint's life cycle and its sending side: one-way
// messages, requests and the replies that come back for them.
#include "endpoints/VexaMREndPointImpl.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bus/VexaEPProxy.h"
#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/WorkerSuspension.h"
#include "endpoints/CallGate.h"
#include "endpoints/Envelope.h"
#include "endpoints/HostCall.h"
#include "endpoints/ProxyCall.h"
#include "genlib/GuidText.h"

namespace {

// The step in which a suspended SyncSend without time limit looks whether
// the dispatcher is being stopped.
const DWORD kSuspendedWaitStepMs = 100;

}  // namespace

CVexaMREndPointImpl::CVexaMREndPointImpl() : m_guidID(), m_unLastACTID(0) {}

CVexaMREndPointImpl::~CVexaMREndPointImpl() {
  // A host that destroys the endpoint without Uninitialize leaves
  // subscriptions in the proxy that would deliver to freed memory. Callbacks
  // may still run meanwhile, so the maps are read under their locks.
  std::vector<GUID> vecLiveIDs;
  {
    GenLib::CLockGuard guard(m_lockACT);
    vecLiveIDs.swap(m_vecLiveIDs);
  }
  // Without a proxy (destroyed at the module's stop) nothing is subscribed
  // on the bus any more.
  const bool bProxy = GenLib::CSingleton<CVexaEPProxy>::PeekInstance() != nullptr;
  if (bProxy)
    for (const GUID& guid : vecLiveIDs) ProxyUnsubscribe(guid, Subscriber());
  {
    GenLib::CLockGuard guard(m_lockMRRecvCB);
    for (auto it = m_mapMRRecvCB.begin(); it != m_mapMRRecvCB.end();) {
      if (bProxy) ProxyUnsubscribe(it->first, Subscriber());
      it = m_mapMRRecvCB.erase(it);
    }
  }
  // Deliveries the proxy handed over before the unsubscribes may still be
  // queued or running on dispatcher threads.
  CDeliveryTracker::WaitForDeliveries(Subscriber());
  GenLib::CLockGuard guard(m_lockACT);
  for (auto& entry : m_mapACT) ReleaseHeldReply(entry.second);
  m_mapACT.clear();
}

void CVexaMREndPointImpl::ReleaseHeldReply(ACT_INFO& info) {
  if (info.nWaitType == ACT_SYNC && info.pReplyData != nullptr)
    delete[](info.pReplyData - Envelope::kReplyHeadLen);
  info.pReplyData = nullptr;
}

VEXAEP_RESULT CVexaMREndPointImpl::Initialize() {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Initialize] Enter");
  int nRet = VEXAEP_OK;
  GUID guidNew = GUID();
  if (FAILED(CoCreateGuid(&guidNew))) {
    nRet = VEXAEP_E_CREATE;
  } else {
    m_guidID = guidNew;
    if (!ProxyStarted()) {
      nRet = VEXAEP_E_NOTRUNNING;
    } else {
      nRet = ProxySubscribe(m_guidID, Subscriber());
      if (nRet == VEXAEP_OK) {
        GenLib::CLockGuard guard(m_lockACT);
        m_vecLiveIDs.push_back(m_guidID);
      }
    }
  }
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Initialize] Leave nRet = 0X%X", nRet);
  return nRet;
}

void CVexaMREndPointImpl::Uninitialize() {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Uninitialize] Enter");
  ProxyUnsubscribe(m_guidID, Subscriber());
  {
    GenLib::CLockGuard guard(m_lockACT);
    for (auto it = m_vecLiveIDs.begin(); it != m_vecLiveIDs.end(); ++it) {
      if (GenLib::IsSameGuid(*it, m_guidID)) {
        m_vecLiveIDs.erase(it);
        break;
      }
    }
  }
  {
    GenLib::CLockGuard guard(m_lockMRRecvCB);
    for (auto it = m_mapMRRecvCB.begin(); it != m_mapMRRecvCB.end();) {
      ProxyUnsubscribe(it->first, Subscriber());
      it = m_mapMRRecvCB.erase(it);
    }
  }
  {
    GenLib::CLockGuard guard(m_lockACT);
    for (auto& entry : m_mapACT) {
      ACT_INFO& info = entry.second;
      // A reply stored but not yet taken has no other owner.
      ReleaseHeldReply(info);
      // A SyncSend without time limit would wait forever; woken, it finds
      // no entry and fails.
      if (info.nWaitType == ACT_SYNC && info.bWaitsForever && info.hReplyEvent != nullptr)
        SetEvent(info.hReplyEvent);
    }
    m_mapACT.clear();
  }
  // Handlers and reply callbacks run outside the locks; none of them may
  // still run once this returns (the host frees them then), unless one of
  // them waits for this thread.
  if (!m_gate.WaitForCalls(nullptr))
    VEXA_LOG(3,
             L"[vexaep][CVexaMREndPointImpl][Uninitialize] A Callback Waits For This Thread, "
             L"Not Waited For");
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Uninitialize] Leave");
}

VEXAEP_RESULT CVexaMREndPointImpl::AsynSend(const GUID& guidDest, const unsigned char* pData,
                                            VEXAEP_DWORD dwDataLen) {
  std::wstring wstrID = GenLib::GuidText(guidDest);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][AsynSend](One Way) ID = %s Enter", wstrID.c_str());
  int nRet = VEXAEP_OK;
  DWORD dwMsgLen = 0;
  if (pData == nullptr || dwDataLen == 0 ||
      !Envelope::MessageLength(Envelope::kShortHeadLen, dwDataLen, &dwMsgLen)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    GenLib::TSharedBytes spMsg;
    nRet = Envelope::BuildShort(Envelope::MSGTYPE_ONEWAY, pData, dwDataLen, &spMsg, &dwMsgLen);
    if (nRet == VEXAEP_OK) nRet = ProxyPublish(guidDest, std::move(spMsg), dwMsgLen);
  }
  if (nRet != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][AsynSend](One Way) nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][AsynSend](One Way) ID = %s Leave", wstrID.c_str());
  return nRet;
}

VEXAEP_RESULT CVexaMREndPointImpl::AsynSend(const GUID& guidDest, const unsigned char* pData,
                                            VEXAEP_DWORD dwDataLen,
                                            IAsynSendCallback* pAsynCallback, void* pContext) {
  std::wstring wstrID = GenLib::GuidText(guidDest);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][AsynSend](AsynCallback) ID = %s Enter",
           wstrID.c_str());
  int nRet = VEXAEP_OK;
  DWORD dwMsgLen = 0;
  if (pData == nullptr || dwDataLen == 0 || pAsynCallback == nullptr ||
      !Envelope::MessageLength(Envelope::kRequestHeadLen, dwDataLen, &dwMsgLen)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    GenLib::TSharedBytes spMsg;
    nRet = Envelope::BuildRequest(m_guidID, 0, pData, dwDataLen, &spMsg, &dwMsgLen);
    if (nRet == VEXAEP_E_OUTOFMEMORY)
      VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][AsynSend](AsynCallback) new Buffer Failed");
    if (nRet == VEXAEP_OK) {
      {
        // In the map before the request can reach the bus, so that even an
        // immediate reply finds it. It stays there if the publish fails.
        GenLib::CLockGuard guard(m_lockACT);
        uint64_t unACTID = ++m_unLastACTID;
        Envelope::WriteRequestACTID(spMsg.get(), unACTID);
        m_mapACT[unACTID] =
            ACT_INFO{ACT_ASYN, nullptr, pAsynCallback, VEXAEP_E_FAIL, nullptr, 0, pContext, false};
      }
      nRet = ProxyPublish(guidDest, std::move(spMsg), dwMsgLen);
    }
  }
  if (nRet != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][AsynSend](AsynCallback) nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][AsynSend](AsynCallback) ID = %s Leave",
           wstrID.c_str());
  return nRet;
}

VEXAEP_RESULT CVexaMREndPointImpl::SyncSend(const GUID& guidDest, const unsigned char* pData,
                                            VEXAEP_DWORD dwDataLen, VEXAEP_RESULT* pnReplyRet,
                                            unsigned char** ppReplyData, VEXAEP_DWORD* pdwReplyLen,
                                            VEXAEP_DWORD dwMilliseconds) {
  std::wstring wstrID = GenLib::GuidText(guidDest);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][SyncSend] ID = %s Enter", wstrID.c_str());
  int nRet = VEXAEP_OK;
  DWORD dwMsgLen = 0;
  if (pData == nullptr || dwDataLen == 0 || pnReplyRet == nullptr || ppReplyData == nullptr ||
      pdwReplyLen == nullptr ||
      !Envelope::MessageLength(Envelope::kRequestHeadLen, dwDataLen, &dwMsgLen)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr); hEvent == nullptr) {
    nRet = VEXAEP_E_CREATE;
  } else {
    GenLib::TSharedBytes spMsg;
    nRet = Envelope::BuildRequest(m_guidID, 0, pData, dwDataLen, &spMsg, &dwMsgLen);
    // Inside a callback on a dispatcher worker the reply needs another
    // worker: this one is suspended while it waits, unless it is the last.
    CWorkerSuspension suspension;
    const bool bForever = dwMilliseconds == INFINITE;
    if (nRet == VEXAEP_OK && bForever && suspension.State() == CWorkerSuspension::eLastWorker) {
      // Every other worker waits as well: no reply could be delivered.
      VEXA_LOG(3,
               L"[vexaep][CVexaMREndPointImpl][SyncSend] INFINITE In Callback, Every Other "
               L"Dispatcher Worker Waits, Not Sent");
      nRet = VEXAEP_E_WAIT;
    } else if (nRet == VEXAEP_OK) {
      uint64_t unACTID = 0;
      {
        GenLib::CLockGuard guard(m_lockACT);
        unACTID = ++m_unLastACTID;
        Envelope::WriteRequestACTID(spMsg.get(), unACTID);
        m_mapACT[unACTID] =
            ACT_INFO{ACT_SYNC, hEvent, nullptr, VEXAEP_E_FAIL, nullptr, 0, nullptr, bForever};
      }
      nRet = ProxyPublish(guidDest, std::move(spMsg), dwMsgLen);
      if (nRet != VEXAEP_OK) {
        VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][SyncSend] Publish Failed nRet = 0X%X", nRet);
      } else {
        nRet = WaitForReply(hEvent, dwMilliseconds, suspension);
        if (nRet == VEXAEP_OK) {
          GenLib::CLockGuard guard(m_lockACT);
          auto it = m_mapACT.find(unACTID);
          if (it == m_mapACT.end()) {
            // Uninitialize emptied the map after the reply or to end the wait.
            nRet = VEXAEP_E_WAIT;
          } else {
            *pnReplyRet = it->second.nRet;
            *ppReplyData = it->second.pReplyData;
            *pdwReplyLen = it->second.dwReplyLen;
            it->second.pReplyData = nullptr;  // the caller owns the buffer now
          }
        }
      }
      {
        GenLib::CLockGuard guard(m_lockACT);
        auto it = m_mapACT.find(unACTID);
        if (it != m_mapACT.end()) {
          // A reply that came just after the time-out is not handed over.
          ReleaseHeldReply(it->second);
          m_mapACT.erase(it);
          VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][SyncSend] m_mapACT erase unACTID = %lld",
                   static_cast<long long>(unACTID));
        }
      }
    }
    CloseHandle(hEvent);
  }
  if (nRet != VEXAEP_OK) VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][SyncSend] nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][SyncSend] ID = %s Leave", wstrID.c_str());
  return nRet;
}

int CVexaMREndPointImpl::WaitForReply(HANDLE hEvent, DWORD dwMilliseconds,
                                      const CWorkerSuspension& suspension) {
  // A callback waits without its endpoints' turns: the reply, or the request
  // it answers, may need a callback of one of them. Taken back before the
  // callback goes on. The last worker keeps them (it is not suspended).
  std::optional<CCallGate::CYield> yield;
  if (suspension.State() != CWorkerSuspension::eLastWorker) yield.emplace();
  DWORD dwWait = WAIT_TIMEOUT;
  if (dwMilliseconds == INFINITE && suspension.State() == CWorkerSuspension::eSuspended) {
    // No reply comes once the dispatcher stops, and its stop waits for this
    // worker.
    for (;;) {
      dwWait = WaitForSingleObject(hEvent, kSuspendedWaitStepMs);
      if (dwWait != WAIT_TIMEOUT) break;
      if (suspension.Stopping()) {
        VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][SyncSend] Dispatcher Stopping, No Reply");
        return VEXAEP_E_WAIT;
      }
    }
  } else {
    dwWait = WaitForSingleObject(hEvent, dwMilliseconds);
  }
  if (dwWait == WAIT_TIMEOUT) return VEXAEP_E_TIMEOUT;
  return dwWait == WAIT_OBJECT_0 ? VEXAEP_OK : VEXAEP_E_WAIT;
}

VEXAEP_RESULT CVexaMREndPointImpl::Release(unsigned char* pData) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Release] Enter");
  int nRet = VEXAEP_OK;
  if (pData == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][Release] nRet = 0X%X", nRet);
  } else {
    // The payload lies behind the reply header of the delivered buffer.
    delete[](pData - Envelope::kReplyHeadLen);
  }
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Release] Leave");
  return nRet;
}

int CVexaMREndPointImpl::HandleReply(BYTE* pReplyMsg, DWORD dwMsgLen) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][HandleReply] Enter");
  CMessage msg(pReplyMsg);
  int nRet = VEXAEP_E_FAIL;
  Envelope::_VEXA_REPLY_MSG reply;
  if (!Envelope::ParseReply(pReplyMsg, dwMsgLen, &reply)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (reply.nVersion != Envelope::kMsgVersion) {
    VEXA_LOG(3,
             L"[vexaep][CVexaMREndPointImpl][HandleReply] pReplyMsg->ReplyMsgHead.nVersion Error");
    nRet = VEXAEP_E_WAIT;
  } else {
    // An AsynSend reply: its callback runs in the endpoint's turn, which is
    // taken with no map lock held; so the entry is looked at first, and
    // taken out of the map once the turn is held.
    bool bAsyn = false;
    {
      GenLib::CLockGuard guard(m_lockACT);
      auto it = m_mapACT.find(reply.unACTID);
      if (it == m_mapACT.end()) {
        VEXA_LOG(3,
                 L"[vexaep][CVexaMREndPointImpl][HandleReply] m_mapACT.find unACTID = %lld Failed",
                 static_cast<long long>(reply.unACTID));
        nRet = VEXAEP_E_WAIT;
      } else if (it->second.nWaitType == ACT_SYNC) {
        ACT_INFO& info = it->second;
        // A second reply with the same ACT id replaces the first one.
        ReleaseHeldReply(info);
        info.nRet = reply.nRet;
        info.dwReplyLen = reply.dwDataLen;
        if (reply.dwDataLen == 0) {
          info.pReplyData = nullptr;
        } else {
          info.pReplyData = reply.pData;
          msg.release();  // the entry holds the buffer until SyncSend takes it
        }
        if (info.hReplyEvent != nullptr) SetEvent(info.hReplyEvent);
        nRet = VEXAEP_OK;
      } else {
        bAsyn = true;
      }
    }
    std::optional<CCallGate::CTurn> turn;
    if (bAsyn) turn.emplace(m_gate);
    std::optional<CCallGate::CCall> call;
    IAsynSendCallback* pAsynCallback = nullptr;
    void* pAsynContext = nullptr;
    if (bAsyn) {
      GenLib::CLockGuard guard(m_lockACT);
      auto it = m_mapACT.find(reply.unACTID);
      if (it == m_mapACT.end() || it->second.nWaitType != ACT_ASYN) {
        // Uninitialize emptied the map meanwhile.
        nRet = VEXAEP_E_WAIT;
      } else {
        // Erased before the call, so a callback that throws leaves no entry;
        // registered as running before the lock goes, so that Uninitialize
        // waits for it.
        pAsynCallback = it->second.pAsynCallback;
        pAsynContext = it->second.pContext;
        m_mapACT.erase(it);
        call.emplace(m_gate, m_guidID);
        nRet = VEXAEP_OK;
      }
    }
    // Without m_lockACT: the callback may call any operation of this
    // endpoint, also while a handler of it sends.
    if (call.has_value() && pAsynCallback != nullptr) {
      HostCall::Invoke(
          [&] { pAsynCallback->Callback(reply.nRet, reply.pData, reply.dwDataLen, pAsynContext); });
    }
  }
  msg.reset();
  if (nRet != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][HandleReply] nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][HandleReply] Leave");
  return nRet;
}
