// The endpoints' calls into the process's proxy. Each gives
// VEXAEP_E_NOTRUNNING when there is no proxy (the module is not started).
#pragma once

#include <utility>

#include "bus/VexaEPProxy.h"
#include "genlib/SharedBytes.h"
#include "genlib/Singleton.h"
#include "vexaep/vexaep.h"

// A use of the process's proxy for the scope: null before the module's
// first start, after its last stop and while it stops; the module's stop
// does not delete the proxy while a use that found it lasts. Hold it only
// for a call into the proxy, never across a wait for a reply.
typedef GenLib::CSingleton<CVexaEPProxy>::CUse CProxyUse;

// The endpoints move their only share of a built message in, so that it is
// freed as soon as the proxy's worker has encoded it.
inline int ProxyPublish(const GUID& guid, GenLib::TSharedBytes spMsg, DWORD dwMsgLen) {
  CProxyUse proxy;
  return proxy.Get() != nullptr ? proxy.Get()->Publish(guid, std::move(spMsg), dwMsgLen)
                                : VEXAEP_E_NOTRUNNING;
}

inline int ProxySubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CProxyUse proxy;
  return proxy.Get() != nullptr ? proxy.Get()->Subscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}

inline int ProxyUnsubscribe(const GUID& guid, ISubscribeCallback* pSubscriber) {
  CProxyUse proxy;
  return proxy.Get() != nullptr ? proxy.Get()->Unsubscribe(guid, pSubscriber) : VEXAEP_E_NOTRUNNING;
}

// Whether the proxy runs (its worker has started and not stopped).
inline bool ProxyStarted() {
  CProxyUse proxy;
  return proxy.Get() != nullptr && InterlockedCompareExchange(&proxy.Get()->m_lInit, 0, 0) != 0;
}
