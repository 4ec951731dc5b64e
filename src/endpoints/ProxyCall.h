// The endpoints' calls into the process's proxy. Each gives
// VEXAEP_E_NOTRUNNING when the proxy could not be allocated.
#pragma once

#include <utility>

#include "bus/VexaEPProxy.h"
#include "genlib/SharedBytes.h"
#include "genlib/Singleton.h"
#include "vexaep/vexaep.h"

// The process's proxy; null only when it could not be allocated.
inline CVexaEPProxy* Proxy() { return GenLib::CSingleton<CVexaEPProxy>::GetInstance(); }

// The endpoints move their only share of a built message in, so that it is
// freed as soon as the proxy's worker has encoded it.
inline int ProxyPublish(const GUID& guid, GenLib::TSharedBytes spMsg, DWORD dwMsgLen) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Publish(guid, std::move(spMsg), dwMsgLen)
                           : VEXAEP_E_NOTRUNNING;
}

inline int ProxySubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Subscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}

inline int ProxyUnsubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CVexaEPProxy* pProxy = Proxy();
  return pProxy != nullptr ? pProxy->Unsubscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}
