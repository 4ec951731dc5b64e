#include "endpoints/VexaPSEndPointImpl.h"

#include <memory>
#include <optional>
#include <utility>

#include "bus/VexaEPProxy.h"
#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "endpoints/CallGate.h"
#include "endpoints/Envelope.h"
#include "endpoints/HostCall.h"
#include "endpoints/ProxyCall.h"
#include "genlib/GuidText.h"
#include "genlib/SharedBytes.h"

CVexaPSEndPointImpl::CVexaPSEndPointImpl() {}

CVexaPSEndPointImpl::~CVexaPSEndPointImpl() {
  // A host that destroys the endpoint without Uninitialize would otherwise
  // leave the proxy delivering to freed memory.
  {
    GenLib::CLockGuard guard(m_lockPSSubCB);
    // Without a proxy (destroyed at the module's stop) nothing is subscribed
    // on the bus any more.
    if (GenLib::CSingleton<CVexaEPProxy>::PeekInstance() == nullptr) {
      m_mapPSSubCB.clear();
    } else if (!m_mapPSSubCB.empty()) {
      VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][~CVexaPSEndPointImpl] Unsubscribe %u Left",
               static_cast<unsigned>(m_mapPSSubCB.size()));
      UnsubscribeAll();
    }
  }
  // Deliveries handed to the dispatcher before the unsubscribes may still be
  // queued or running; they use this object until they finish. Not under the
  // map lock: those deliveries take it.
  CDeliveryTracker::WaitForDeliveries(static_cast<ISubscribeCallback*>(this));
}

VEXAEP_RESULT CVexaPSEndPointImpl::Initialize() {
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Initialize] Enter");
  int32_t nRet = VEXAEP_OK;
  if (!ProxyStarted()) {
    nRet = VEXAEP_E_NOTRUNNING;
    VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Initialize] nRet = 0X%X",
             static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Initialize] Leave");
  return nRet;
}

void CVexaPSEndPointImpl::UnsubscribeAll() {
  ISubscribeCallback* pSelf = static_cast<ISubscribeCallback*>(this);
  auto it = m_mapPSSubCB.begin();
  while (it != m_mapPSSubCB.end()) {
    ProxyUnsubscribe(it->first, pSelf);  // result ignored
    it = m_mapPSSubCB.erase(it);
  }
}

void CVexaPSEndPointImpl::Uninitialize() {
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Uninitialize] Enter");
  {
    GenLib::CLockGuard guard(m_lockPSSubCB);
    UnsubscribeAll();
  }
  // Subscribers run outside the lock; none may still run once this returns,
  // unless waiting for one would close a cycle of waits.
  if (!m_gate.WaitForCalls(nullptr))
    VEXA_LOG(3,
             L"[vexaep][CVexaPSEndPointImpl][Uninitialize] A Subscriber Waits For This Thread, "
             L"Not Waited For");
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Uninitialize] Leave");
}

VEXAEP_RESULT CVexaPSEndPointImpl::Publish(const GUID& guidTopic, const unsigned char* pData,
                                           VEXAEP_DWORD dwDataLen) {
  const std::wstring wstrID = GenLib::GuidText(guidTopic);
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Publish] ID = %s Enter", wstrID.c_str());
  int32_t nRet = VEXAEP_E_INVALIDARG;
  if (pData != nullptr && dwDataLen != 0) {
    GenLib::TSharedBytes spMsg;
    DWORD dwMsgLen = 0;
    nRet = Envelope::BuildShort(Envelope::MSGTYPE_PUBLISH, pData, dwDataLen, &spMsg, &dwMsgLen);
    if (nRet == VEXAEP_OK) {
      nRet = ProxyPublish(guidTopic, std::move(spMsg), dwMsgLen);
    }
  }
  if (nRet != VEXAEP_OK) {
    VEXA_LOG(3, L"[vexaep][CVexaPSEndPointImpl][Publish] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Publish] ID = %s Leave", wstrID.c_str());
  return nRet;
}

VEXAEP_RESULT CVexaPSEndPointImpl::Subscribe(const GUID& guidTopic,
                                             ISubscribeCallback* pSubscribeCallback,
                                             void* pContext) {
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Subscribe] Enter");
  int32_t nRet = VEXAEP_E_INVALIDARG;
  if (pSubscribeCallback != nullptr) {
    GenLib::CLockGuard guard(m_lockPSSubCB);
    if (m_mapPSSubCB.count(guidTopic) != 0) {
      nRet = VEXAEP_E_ALREADY;  // the first subscriber and context stay
    } else {
      // The entry goes in before the proxy is asked, and the lock is held
      // across the call, so a delivery on the new subscription always finds
      // it. It stays whatever the proxy returns.
      m_mapPSSubCB[guidTopic] = TSubEntry(pSubscribeCallback, pContext);
      nRet = ProxySubscribe(guidTopic, static_cast<ISubscribeCallback*>(this));
    }
  }
  if (nRet != VEXAEP_OK) {
    VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Subscribe] nRet = 0X%X",
             static_cast<unsigned>(nRet));
  }
  const std::wstring wstrID = GenLib::GuidText(guidTopic);
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Subscribe] ID = %s Leave", wstrID.c_str());
  return nRet;
}

VEXAEP_RESULT CVexaPSEndPointImpl::Unsubscribe(const GUID& guidTopic) {
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Unsubscribe] Enter");
  int32_t nRet = VEXAEP_E_FAIL;
  if (GenLib::IsValidGuid(guidTopic)) {
    GenLib::CLockGuard guard(m_lockPSSubCB);
    auto it = m_mapPSSubCB.find(guidTopic);
    if (it == m_mapPSSubCB.end()) {
      VEXA_LOG(3, L"[vexaep][CVexaPSEndPointImpl][Unsubscribe] ID Not Exsit");
      nRet = VEXAEP_E_NOTSUBSCRIBED;
    } else {
      nRet = ProxyUnsubscribe(guidTopic, static_cast<ISubscribeCallback*>(this));
      m_mapPSSubCB.erase(it);  // whatever the proxy returned
    }
  }
  // The subscriber may be running on another thread; the host may free it
  // once this returns. Where it waits for this thread, waiting for it would
  // never end: the call says so instead.
  if (GenLib::IsValidGuid(guidTopic) && !m_gate.WaitForCalls(&guidTopic)) {
    VEXA_LOG(3,
             L"[vexaep][CVexaPSEndPointImpl][Unsubscribe] The Subscriber Waits For This "
             L"Thread, Not Waited For");
    if (nRet == VEXAEP_OK) nRet = VEXAEP_E_WAIT;
  }
  if (nRet != VEXAEP_OK) {
    VEXA_LOG(3, L"[vexaep][CVexaPSEndPointImpl][Unsubscribe] nRet = 0X%X",
             static_cast<unsigned>(nRet));
  }
  const std::wstring wstrID = GenLib::GuidText(guidTopic);
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Unsubscribe] ID = %s Leave", wstrID.c_str());
  return nRet;
}

void CVexaPSEndPointImpl::Callback(const GUID& guidTopic, unsigned char* pData,
                                   VEXAEP_DWORD dwDataLen, void* pContext) {
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Callback] Enter");
  // The delivered buffer is ours from here on; the holder releases it on every
  // path, a subscriber's exception included.
  std::unique_ptr<BYTE[]> spHold(pData);
  const std::wstring wstrID = GenLib::GuidText(guidTopic);
  int32_t nMsgType = 0;
  Envelope::_VEXA_SHORT_MSG msg{};
  if (!Envelope::ReadMsgType(pData, dwDataLen, &nMsgType)) {
    VEXA_LOG(0, L"CVexaPSEndPointImpl::Callback() Param Invalid");
  } else if (nMsgType != Envelope::MSGTYPE_PUBLISH) {
    // Not a publication: dropped without a line.
  } else if (!Envelope::ParseShort(pData, dwDataLen, &msg)) {
    VEXA_LOG(0, L"CVexaPSEndPointImpl::Callback() Param Invalid");
  } else {
    // One subscriber of the endpoint at a time; taken before the map lock.
    CCallGate::CTurn turn(m_gate);
    std::optional<CCallGate::CCall> call;
    TSubEntry entry(nullptr, nullptr);
    {
      GenLib::CLockGuard guard(m_lockPSSubCB);
      auto it = m_mapPSSubCB.find(guidTopic);
      if (CDeliveryTracker::IsCurrentSubscriptionEnded()) {
        // Unsubscribed while it was on its way (asked under the lock that
        // Unsubscribe holds): not for whoever subscribed the topic since.
      } else if (it == m_mapPSSubCB.end()) {
        VEXA_LOG(0, L"CVexaPSEndPointImpl::Callback() ID: %s Not In m_mapPSSubCB", wstrID.c_str());
      } else {
        entry = it->second;
        call.emplace(m_gate, guidTopic);  // Unsubscribe waits for it from here on
      }
    }
    // Without the map lock, in the endpoint's turn: the subscriber may call
    // any operation of this endpoint, or of another endpoint whose
    // subscribers call this one.
    if (call.has_value()) {
      HostCall::Invoke(
          [&] { entry.first->Callback(guidTopic, msg.pData, msg.dwDataLen, entry.second); });
    }
  }
  spHold.reset();
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Callback] ID = %s Leave", wstrID.c_str());
}
