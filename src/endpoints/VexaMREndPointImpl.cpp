#include "endpoints/VexaMREndPointImpl.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "bus/VexaEPProxy.h"
#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "endpoints/CallGate.h"
#include "endpoints/Envelope.h"
#include "endpoints/HostCall.h"
#include "genlib/GuidText.h"

typedef std::unique_ptr<BYTE[]> CMessage;

namespace {

// The longest a SyncSend without time limit waits when it is made inside a
// host callback: on a dispatcher thread the reply it waits for may need that
// very thread (five such calls hold every dispatcher worker), so it would
// never come.
const DWORD kCallbackSyncWaitMs = 5000;

// The process's proxy; null only when it could not be allocated.
CVexaEPProxy* Proxy() { return GenLib::CSingleton<CVexaEPProxy>::GetInstance(); }

int ProxyPublish(const GUID& guid, const GenLib::TSharedBytes& spMsg, DWORD dwMsgLen) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Publish(guid, spMsg, dwMsgLen) : VEXAEP_E_NOTRUNNING;
}

int ProxySubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Subscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}

int ProxyUnsubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Unsubscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}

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
  // Without a proxy (destroyed after the module's stop) nothing is
  // subscribed on the bus any more, and asking for one would create it.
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
    CVexaEPProxy* pProxy = Proxy();
    if (pProxy == nullptr || InterlockedCompareExchange(&pProxy->m_lInit, 0, 0) == 0) {
      nRet = VEXAEP_E_NOTRUNNING;
    } else {
      nRet = pProxy->Subscribe(m_guidID, Subscriber());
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
  // still run once this returns (the host frees them then).
  m_gate.WaitForCalls(nullptr);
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
    if (nRet == VEXAEP_OK) nRet = ProxyPublish(guidDest, spMsg, dwMsgLen);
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
      nRet = ProxyPublish(guidDest, spMsg, dwMsgLen);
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
    if (nRet == VEXAEP_OK) {
      uint64_t unACTID = 0;
      {
        GenLib::CLockGuard guard(m_lockACT);
        unACTID = ++m_unLastACTID;
        Envelope::WriteRequestACTID(spMsg.get(), unACTID);
        m_mapACT[unACTID] = ACT_INFO{ACT_SYNC, hEvent, nullptr, VEXAEP_E_FAIL,
                                     nullptr,  0,      nullptr, dwMilliseconds == INFINITE};
      }
      DWORD dwLimit = dwMilliseconds;
      if (dwLimit == INFINITE && CCallGate::InCallback()) {
        dwLimit = kCallbackSyncWaitMs;
        VEXA_LOG(3,
                 L"[vexaep][CVexaMREndPointImpl][SyncSend] INFINITE In Callback, Wait %u ms "
                 L"At Most",
                 static_cast<unsigned>(dwLimit));
      }
      nRet = ProxyPublish(guidDest, spMsg, dwMsgLen);
      if (nRet != VEXAEP_OK) {
        VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][SyncSend] Publish Failed nRet = 0X%X", nRet);
      } else {
        DWORD dwWait = WaitForSingleObject(hEvent, dwLimit);
        if (dwWait == WAIT_TIMEOUT) {
          nRet = VEXAEP_E_TIMEOUT;
        } else if (dwWait != WAIT_OBJECT_0) {
          nRet = VEXAEP_E_WAIT;
        } else {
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
            nRet = VEXAEP_OK;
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

void CVexaMREndPointImpl::Callback(const GUID& guidID, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                                   void* pContext) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Callback] Enter");
  CMessage msg(pData);
  int nRet = VEXAEP_E_FAIL;
  int32_t nMsgType = 0;
  if (!GenLib::IsValidGuid(guidID)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (!Envelope::ReadMsgType(pData, dwDataLen, &nMsgType)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (nMsgType == 0 || nMsgType == Envelope::MSGTYPE_PUBLISH) {
    nRet = VEXAEP_E_FAIL;
  } else if (nMsgType == Envelope::MSGTYPE_ONEWAY) {
    Envelope::_VEXA_SHORT_MSG shortMsg;
    if (!Envelope::ParseShort(pData, dwDataLen, &shortMsg))
      nRet = VEXAEP_E_INVALIDARG;
    else
      nRet = HandleOneWay(guidID, msg.release(), dwDataLen);
  } else if (nMsgType == Envelope::MSGTYPE_REQUEST) {
    Envelope::_VEXA_REQUEST_MSG request;
    if (!Envelope::ParseRequest(pData, dwDataLen, &request))
      nRet = VEXAEP_E_INVALIDARG;
    else
      nRet = HandleRequest(guidID, msg.release(), dwDataLen);
  } else {
    // Every other type is taken as a reply; HandleReply checks its version.
    Envelope::_VEXA_REPLY_MSG reply;
    if (!Envelope::ParseReply(pData, dwDataLen, &reply))
      nRet = VEXAEP_E_INVALIDARG;
    else
      nRet = HandleReply(msg.release(), dwDataLen);
  }
  msg.reset();
  if (nRet != VEXAEP_OK) VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][Callback] nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Callback] ID = %s Leave",
           GenLib::GuidText(guidID).c_str());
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
    // An AsynSend reply: its callback and context, taken out of the map.
    std::optional<CCallGate::CCall> call;
    IAsynSendCallback* pAsynCallback = nullptr;
    void* pAsynContext = nullptr;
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

VEXAEP_RESULT CVexaMREndPointImpl::Receive(const GUID& guidID, IReceiveCallback* pReceiveCallback,
                                           void* pContext) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Receive] Enter");
  int nRet = VEXAEP_OK;
  if (pReceiveCallback == nullptr) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    GenLib::CLockGuard guard(m_lockMRRecvCB);
    if (m_mapMRRecvCB.count(guidID) != 0) {
      nRet = VEXAEP_E_ALREADY;
    } else {
      // In the map before the subscription exists, so no delivery misses it;
      // it stays even when the proxy fails.
      m_mapMRRecvCB.emplace(guidID, std::make_pair(pReceiveCallback, pContext));
      nRet = ProxySubscribe(guidID, Subscriber());
    }
  }
  if (nRet != VEXAEP_OK) VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][Receive] nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Receive] ID = %s Leave",
           GenLib::GuidText(guidID).c_str());
  return nRet;
}

void CVexaMREndPointImpl::Unreceive(const GUID& guidID) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Unreceive] Enter");
  {
    GenLib::CLockGuard guard(m_lockMRRecvCB);
    auto it = m_mapMRRecvCB.find(guidID);
    if (it != m_mapMRRecvCB.end()) {
      ProxyUnsubscribe(guidID, Subscriber());
      m_mapMRRecvCB.erase(it);
    }
  }
  // The handler may be running on another thread; the host may free it once
  // this returns.
  m_gate.WaitForCalls(&guidID);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Unreceive] ID = %s Leave",
           GenLib::GuidText(guidID).c_str());
}

int CVexaMREndPointImpl::HandleOneWay(const GUID& guidID, BYTE* pMsg, DWORD dwMsgLen) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][HandleOneWay] Enter");
  CMessage msg(pMsg);
  int nRet = VEXAEP_E_FAIL;
  Envelope::_VEXA_SHORT_MSG shortMsg;
  if (!Envelope::ParseShort(pMsg, dwMsgLen, &shortMsg)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else {
    std::optional<CCallGate::CCall> call;
    std::pair<IReceiveCallback*, void*> handler(nullptr, nullptr);
    {
      GenLib::CLockGuard guard(m_lockMRRecvCB);
      auto it = m_mapMRRecvCB.find(guidID);
      // A record of a registration that Unreceive ended while it was on its
      // way (asked under the lock Unreceive holds) is not for a handler
      // registered since.
      if (it != m_mapMRRecvCB.end() && !CDeliveryTracker::IsCurrentSubscriptionEnded()) {
        handler = it->second;
        call.emplace(m_gate, guidID);  // Unreceive waits for it from here on
      }
    }
    // Without m_lockMRRecvCB: the handler may call any operation of this
    // endpoint, and other handlers of it run meanwhile.
    if (call.has_value()) {
      HostCall::Invoke([&] {
        handler.first->Callback(guidID, shortMsg.pData, shortMsg.dwDataLen, nullptr,
                                handler.second);
      });
      nRet = VEXAEP_OK;
    }
  }
  msg.reset();
  if (nRet != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][HandleOneWay] nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][HandleOneWay] ID = %s Leave",
           GenLib::GuidText(guidID).c_str());
  return nRet;
}

int CVexaMREndPointImpl::HandleRequest(const GUID& guidID, BYTE* pMsg, DWORD dwMsgLen) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][HandleRequest] Enter");
  CMessage msg(pMsg);
  int nRet = VEXAEP_E_FAIL;
  Envelope::_VEXA_REQUEST_MSG request;
  if (!Envelope::ParseRequest(pMsg, dwMsgLen, &request)) {
    nRet = VEXAEP_E_INVALIDARG;
  } else if (request.nVersion != Envelope::kMsgVersion) {
    nRet = VEXAEP_E_WAIT;  // no reply is sent for it
  } else if (BYTE* pCtx = new (std::nothrow) BYTE[Envelope::kReplyCtxLen]; pCtx == nullptr) {
    nRet = VEXAEP_E_OUTOFMEMORY;
  } else {
    Envelope::CopyReplyContext(pMsg, pCtx);
    std::optional<CCallGate::CCall> call;
    std::pair<IReceiveCallback*, void*> handler(nullptr, nullptr);
    {
      GenLib::CLockGuard guard(m_lockMRRecvCB);
      auto it = m_mapMRRecvCB.find(guidID);
      // A record of a registration that Unreceive ended while it was on its
      // way (asked under the lock Unreceive holds) is not for a handler
      // registered since.
      if (it != m_mapMRRecvCB.end() && !CDeliveryTracker::IsCurrentSubscriptionEnded()) {
        handler = it->second;
        call.emplace(m_gate, guidID);  // Unreceive waits for it from here on
      }
    }
    if (call.has_value()) {
      // Without m_lockMRRecvCB, as for one-way messages. From here the
      // context belongs to the host until it passes it to Reply.
      HostCall::Invoke([&] {
        handler.first->Callback(guidID, request.pData, request.dwDataLen, pCtx, handler.second);
      });
      nRet = VEXAEP_OK;
    } else {
      delete[] pCtx;
    }
  }
  msg.reset();
  if (nRet != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][HandleRequest] nRet = 0X%X", nRet);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][HandleRequest] ID = %s Leave",
           GenLib::GuidText(guidID).c_str());
  return nRet;
}

VEXAEP_RESULT CVexaMREndPointImpl::Reply(VEXAEP_RESULT nRet, const unsigned char* pData,
                                         VEXAEP_DWORD dwDataLen, void* pReplyCtx) {
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Reply] Enter");
  int nResult = VEXAEP_OK;
  if (pReplyCtx == nullptr) {
    nResult = VEXAEP_E_INVALIDARG;
  } else {
    // The context is released on every path from here on.
    CMessage ctx(static_cast<BYTE*>(pReplyCtx));
    Envelope::_VEXA_REPLY_CTX replyCtx;
    Envelope::ReadReplyContext(ctx.get(), &replyCtx);
    if (replyCtx.nVersion != Envelope::kMsgVersion) {
      nResult = VEXAEP_E_WAIT;
    } else {
      GenLib::TSharedBytes spMsg;
      DWORD dwMsgLen = 0;
      nResult = Envelope::BuildReply(replyCtx.unACTID, nRet, pData, dwDataLen, &spMsg, &dwMsgLen);
      if (nResult == VEXAEP_OK) nResult = ProxyPublish(replyCtx.guidReplyID, spMsg, dwMsgLen);
    }
  }
  if (nResult != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][Reply] nRet = 0X%X", nResult);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Reply] Leave");
  return nResult;
}
