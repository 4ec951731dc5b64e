// The message-request endpoint's receiving and replying side: the delivery
// entry that routes each message by its type, the handlers registered with
// Receive, and Reply.
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bus/VexaEPProxy.h"
#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "endpoints/CallGate.h"
#include "endpoints/Envelope.h"
#include "endpoints/HostCall.h"
#include "endpoints/ProxyCall.h"
#include "endpoints/VexaMREndPointImpl.h"
#include "genlib/GuidText.h"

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

void CVexaMREndPointImpl::EnterHandler(const GUID& guidID,
                                       std::pair<IReceiveCallback*, void*>& handler,
                                       std::optional<CCallGate::CCall>& call) {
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
  // this returns, unless it waits for this thread.
  if (!m_gate.WaitForCalls(&guidID))
    VEXA_LOG(3,
             L"[vexaep][CVexaMREndPointImpl][Unreceive] The Handler Waits For This Thread, "
             L"Not Waited For");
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
    // One callback of the endpoint at a time; taken before the map lock.
    CCallGate::CTurn turn(m_gate);
    std::optional<CCallGate::CCall> call;
    std::pair<IReceiveCallback*, void*> handler(nullptr, nullptr);
    EnterHandler(guidID, handler, call);
    // Without m_lockMRRecvCB, in the endpoint's turn: the handler may call
    // any operation of this endpoint.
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
    CCallGate::CTurn turn(m_gate);
    std::optional<CCallGate::CCall> call;
    std::pair<IReceiveCallback*, void*> handler(nullptr, nullptr);
    EnterHandler(guidID, handler, call);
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
      if (nResult == VEXAEP_OK)
        nResult = ProxyPublish(replyCtx.guidReplyID, std::move(spMsg), dwMsgLen);
    }
  }
  if (nResult != VEXAEP_OK)
    VEXA_LOG(3, L"[vexaep][CVexaMREndPointImpl][Reply] nRet = 0X%X", nResult);
  VEXA_LOG(0, L"[vexaep][CVexaMREndPointImpl][Reply] Leave");
  return nResult;
}
