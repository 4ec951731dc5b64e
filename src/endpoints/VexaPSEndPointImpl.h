// CVexaPSEndPointImpl: the publish/subscribe endpoint ("VexaPSEndPoint").
//
// Host side (any host thread): Publish frames the payload as a publish
// message (type 1) and hands it to the process-wide proxy; Subscribe and
// Unsubscribe keep the endpoint's own table of the host's subscribers and ask
// the proxy for the bus-side subscription of (topic, this endpoint's
// ISubscribeCallback). Each proxy call blocks until the proxy's worker thread
// has carried it out. Results are 0 or a module result code; nothing throws.
//
// Dispatcher side: Callback runs on a dispatcher worker thread with a decoded
// message that the endpoint now owns (allocated with new (std::nothrow)
// BYTE[n + 1]); it routes a valid publish message to the host's subscriber of
// that topic and releases the buffer with delete[] on every path.
//
// Locking: m_lockPSSubCB (re-entrant) guards m_mapPSSubCB and is held across
// the proxy calls of Subscribe, Unsubscribe and Uninitialize, and in Callback
// only while the subscriber is looked up: the host's subscriber runs without
// it, so it may call any operation of this endpoint or of others (two
// endpoints whose subscribers subscribe on each other would otherwise block
// each other for ever). Subscribers of one endpoint run one at a time, in
// the endpoint's turn (CCallGate), across all its topics. Unsubscribe and
// Uninitialize return only once the subscriber calls they ended have
// returned, on any thread; where that wait would close a cycle (the
// subscriber waits for the caller) they do not wait, log it, and
// Unsubscribe returns VEXAEP_E_WAIT.
//
// Ownership: the host's subscribers are not owned; the host keeps each alive
// until its topic is unsubscribed or the endpoint is uninitialised.
//
// Destruction (never on the proxy's worker): unsubscribes whatever the host
// left subscribed, as Uninitialize would, then waits until the dispatcher
// holds and runs no more deliveries for this endpoint, so that no callback
// reaches the endpoint after its destructor has returned. DestroyObject runs
// the destructor only once no delivery of the endpoint is held or running,
// also when a callback destroys it (then on the thread that ends its last
// delivery), so that wait is then empty.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "compat/win32.h"
#include "endpoints/CallGate.h"
#include "genlib/GenLock.h"
#include "genlib/GuidLess.h"
#include "vexaep/vexaep.h"

class CVexaPSEndPointImpl : public IVexaPSEndPoint, public ISubscribeCallback {
 public:
  CVexaPSEndPointImpl();
  ~CVexaPSEndPointImpl() override;

  // IVexaPSEndPoint
  VEXAEP_RESULT Initialize() override;
  void Uninitialize() override;
  VEXAEP_RESULT Publish(const GUID& guidTopic, const unsigned char* pData,
                        VEXAEP_DWORD dwDataLen) override;
  VEXAEP_RESULT Subscribe(const GUID& guidTopic, ISubscribeCallback* pSubscribeCallback,
                          void* pContext) override;
  VEXAEP_RESULT Unsubscribe(const GUID& guidTopic) override;

  // ISubscribeCallback, towards the dispatcher.
  void Callback(const GUID& guidTopic, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override;

 private:
  // first: the host's subscriber (never empty); second: the host's context.
  typedef std::pair<ISubscribeCallback*, void*> TSubEntry;
  typedef std::map<GUID, TSubEntry, CGuidLess> TSubMap;

  // Unsubscribes every entry at the proxy in map order and empties the map.
  void UnsubscribeAll() REQUIRES(m_lockPSSubCB);

  GenLib::CGenLock m_lockPSSubCB;
  TSubMap m_mapPSSubCB GUARDED_BY(m_lockPSSubCB);
  // The endpoint's turn and the subscriber calls running now, by topic; they
  // run without m_lockPSSubCB.
  CCallGate m_gate;
};
