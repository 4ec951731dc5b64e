// CVexaMREndPointImpl: the message-request endpoint ("VexaMREndPoint").
//
// Sending side: one-way AsynSend, AsynSend with a reply callback, SyncSend
// with a time-out, Release of a SyncSend reply. Receiving side: Receive and
// Unreceive of handlers per GUID, Reply with the 48-byte reply context that a
// handler got with a request. The bus is reached only through the process's
// CVexaEPProxy; deliveries arrive on dispatcher threads through Callback.
//
// Ownership:
// - A buffer delivered to Callback belongs to the endpoint from the call on
//   and is released (delete[]) exactly once on every path.
// - A reply payload returned by SyncSend belongs to the host until it passes
//   it to Release; payloads handed to host callbacks are valid only during
//   the call.
// - A reply context belongs to the host from its handler's call until it
//   passes it to Reply, which releases it (also when Reply fails).
// - Handlers and reply callbacks are not owned; the host keeps them alive
//   until Unreceive/Uninitialize, or until the reply has been handled.
//
// Outputs: SyncSend writes its three outputs only when it returns 0.
//
// Threads: Initialize, Uninitialize, the sends, Receive, Unreceive, Reply and
// Release may be called from any host thread (Initialize first, Uninitialize
// last); Callback runs on dispatcher threads. Host callbacks (handlers and
// reply callbacks) run while the endpoint holds none of its locks, so that
// they may call any operation of the endpoint; Unreceive and Uninitialize
// return only once the callbacks they ended have returned, on any thread,
// except where that wait would close a cycle (see CCallGate): they then log
// it and do not wait. m_lockACT is never taken while m_lockMRRecvCB is held
// by the endpoint itself, and neither is held across a host call.
//
// One at a time: handlers and reply callbacks of one endpoint run in its
// turn (CCallGate), one after the other across all its IDs. A callback that
// waits in SyncSend gives its turn up while it waits and takes it back
// before SyncSend returns, so the reply, or the request it answers (one to
// this very endpoint included), can still be handled.
//
// A SyncSend made inside a callback on a dispatcher worker suspends the
// worker while it waits (CWorkerSuspension), so that its reply reaches
// another worker; one without time limit waits until the reply comes. Only
// when every other worker is suspended already does such a call fail at
// once, with VEXAEP_E_WAIT and a level-3 line, without sending: no reply
// could be delivered. With a time limit that last worker waits, as on any
// thread, until the limit.
//
// Destruction: the destructor unsubscribes whatever Uninitialize has not
// (endpoint IDs, receive IDs) and waits until the dispatcher holds or runs no
// delivery for this endpoint, so that no callback reaches it afterwards.
// DestroyObject runs it only once no delivery of the endpoint is held or
// running, also when a callback destroys it (then on the thread that ends its
// last delivery).
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "compat/win32.h"
#include "dispatch/WorkerSuspension.h"
#include "endpoints/CallGate.h"
#include "genlib/GenLock.h"
#include "genlib/GuidLess.h"
#include "genlib/ThreadAnnotations.h"
#include "vexaep/vexaep.h"

class CVexaMREndPointImpl : public IVexaMREndPoint, public ISubscribeCallback {
 public:
  // nWaitType of an ACT_INFO.
  enum { ACT_SYNC = 1, ACT_ASYN = 2 };

  // A request whose reply is awaited.
  struct ACT_INFO {
    int32_t nWaitType;
    HANDLE hReplyEvent;                // ACT_SYNC: the waiting SyncSend's event
    IAsynSendCallback* pAsynCallback;  // ACT_ASYN: the host's callback, not owned
    int32_t nRet;                      // VEXAEP_E_FAIL until the reply arrives
    BYTE* pReplyData;                  // ACT_SYNC: payload inside the held reply buffer
    DWORD dwReplyLen;
    void* pContext;  // ACT_ASYN: the host's context
    // ACT_SYNC waiting without limit: Uninitialize wakes it, so that it ends
    // instead of waiting for a reply that can no longer come.
    bool bWaitsForever;
  };

  CVexaMREndPointImpl();
  ~CVexaMREndPointImpl() override;

  // IVexaMREndPoint
  VEXAEP_RESULT Initialize() override;
  void Uninitialize() override;
  VEXAEP_RESULT Receive(const GUID& guidID, IReceiveCallback* pReceiveCallback,
                        void* pContext) override;
  void Unreceive(const GUID& guidID) override;
  VEXAEP_RESULT Reply(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                      void* pReplyCtx) override;
  VEXAEP_RESULT AsynSend(const GUID& guidDest, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                         IAsynSendCallback* pAsynCallback, void* pContext) override;
  VEXAEP_RESULT AsynSend(const GUID& guidDest, const unsigned char* pData,
                         VEXAEP_DWORD dwDataLen) override;
  VEXAEP_RESULT SyncSend(const GUID& guidDest, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                         VEXAEP_RESULT* pnReplyRet, unsigned char** ppReplyData,
                         VEXAEP_DWORD* pdwReplyLen, VEXAEP_DWORD dwMilliseconds) override;
  VEXAEP_RESULT Release(unsigned char* pData) override;

  // ISubscribeCallback: a delivery from the dispatcher; takes pData.
  void Callback(const GUID& guidID, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override;

  // The current endpoint ID (all zero before the first Initialize).
  GUID GetID() const { return m_guidID; }

 private:
  // A message buffer the endpoint owns, freed with delete[].
  typedef std::unique_ptr<BYTE[]> CMessage;

  // Each takes a message that Callback has checked and releases it.
  int HandleReply(BYTE* pReplyMsg, DWORD dwMsgLen);
  int HandleOneWay(const GUID& guidID, BYTE* pMsg, DWORD dwMsgLen);
  int HandleRequest(const GUID& guidID, BYTE* pMsg, DWORD dwMsgLen);
  // Under m_lockMRRecvCB: the handler registered for guidID and, entered in
  // m_gate, the call Unreceive waits for; both left empty when there is none
  // or the record belongs to a registration that Unreceive ended on its way.
  void EnterHandler(const GUID& guidID, std::pair<IReceiveCallback*, void*>& handler,
                    std::optional<CCallGate::CCall>& call) EXCLUDES(m_lockMRRecvCB);

  // SyncSend's wait for its event: 0 when it was set, else its failure.
  static int WaitForReply(HANDLE hEvent, DWORD dwMilliseconds, const CWorkerSuspension& suspension);

  // Releases the reply buffer an ACT_SYNC entry holds, if any.
  static void ReleaseHeldReply(ACT_INFO& info);

  ISubscribeCallback* Subscriber() { return static_cast<ISubscribeCallback*>(this); }

  GUID m_guidID;
  GenLib::CGenLock m_lockACT;
  uint64_t m_unLastACTID GUARDED_BY(m_lockACT);
  std::map<uint64_t, ACT_INFO> m_mapACT GUARDED_BY(m_lockACT);
  GenLib::CGenLock m_lockMRRecvCB;
  std::map<GUID, std::pair<IReceiveCallback*, void*>, CGuidLess> m_mapMRRecvCB
      GUARDED_BY(m_lockMRRecvCB);
  // Endpoint IDs that Initialize subscribed and Uninitialize has not
  // unsubscribed (a second Initialize leaves the earlier one subscribed);
  // the destructor unsubscribes what is left.
  std::vector<GUID> m_vecLiveIDs GUARDED_BY(m_lockACT);
  // Host callbacks running now, keyed by receive ID (handlers) or endpoint ID
  // (reply callbacks).
  CCallGate m_gate;
};
