// The endpoints' calls into the process's proxy. Each gives
// VEXAEP_E_NOTRUNNING when the proxy could not be allocated.
#pragma once

#include "bus/VexaEPProxy.h"
#include "genlib/SharedBytes.h"
#include "genlib/Singleton.h"
#include "vexaep/vexaep.h"

// The process's proxy; null only when it could not be allocated.
inline CVexaEPProxy* Proxy() { return GenLib::CSingleton<CVexaEPProxy>::GetInstance(); }

inline int ProxyPublish(const GUID& guid, const GenLib::TSharedBytes& spMsg, DWORD dwMsgLen) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Publish(guid, spMsg, dwMsgLen) : VEXAEP_E_NOTRUNNING;
}

inline int ProxySubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Subscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}

inline int ProxyUnsubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Unsubscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}
