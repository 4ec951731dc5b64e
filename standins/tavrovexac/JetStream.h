// The durable mode of the NATS transport, on nats-server's JetStream.
//
// Chosen by TAVROVEXAC_DURABLE=1 next to TAVROVEXAC_URL. Every topic subject
// ("vexa.{GUID}") is stored in one stream; settings, read when the bus opens:
//   TAVROVEXAC_DURABLE            1 turns the durable mode on
//   TAVROVEXAC_STREAM             the stream's name (default VEXA)
//   TAVROVEXAC_STREAM_REPLICAS    copies of the stream in a cluster (default 1)
//   TAVROVEXAC_STREAM_MAX_AGE_S   how long a message is kept (default 3600 s)
//   TAVROVEXAC_STREAM_MAX_BYTES   the stream's size limit (default 256 MiB)
//   TAVROVEXAC_STREAM_MAX_MSGS    the stream's message limit (default none)
//   TAVROVEXAC_ACK_WAIT_MS        how long Publish waits for the server's
//                                 acknowledgement (default 2000 ms)
// The limits apply when this library creates the stream; a stream that
// already exists (made by an operator) is used as it is, provided it takes
// the topic subjects. The oldest messages go when a limit is reached.
//
// What the transport gets from it:
// - Publish succeeds only once the server acknowledged that it stored the
//   text; no acknowledgement in time, or a refusal, fails the call. A call
//   that repeats the text of a failed call on the same subject carries the
//   failed call's message id, so the server stores it once even when the
//   failed call's text had been stored after all (its acknowledgement lost).
// - A subscription (Subscribe) starts with what is stored after it. When the
//   connection is lost, the position of every subscription (the stream
//   sequence of the last text the bus core delivered to a sink) is kept for
//   the next connection of the process: the next subscription to the same
//   topic there resumes right after it, so what was stored during the outage
//   arrives, in order. A subscription ended while the connection is healthy
//   keeps nothing: a later one starts afresh. A kept position is taken up by
//   the next subscription to its topic (the module renews a subscription
//   whose renewal failed at a later health check, on the same connection or
//   a later one); one not taken up within a minute is dropped.
// - A resumed subscription holds back what it gets until the thread that
//   made it calls the transport again (ReleaseHeld): the module learns the
//   new sink's handle only when Subscribe has returned, and drops deliveries
//   to a sink it does not know yet, while a resumed subscription's backlog
//   arrives at once.
// - Take drops a text whose sequence is not past the last one the
//   subscription handed on (a copy handed again), so each stored text is
//   handed on once per subscription. The core queues what is handed on and
//   claims each text (Claim) as it delivers it: only a delivered text moves
//   the position that is kept, and a text still queued when its subscription
//   ended is dropped by the core, to come again through the one that resumes.
//
// Positions are process-wide, so they outlive the transport object that the
// bus core makes anew for every connection. Every member is thread-safe;
// Accept runs on the client's delivery threads.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/VexacApi.h"

namespace tavrovexac {

class CJetStream {
 public:
  // True when TAVROVEXAC_DURABLE asks for the durable mode.
  static bool Chosen();

  // The JetStream context of pConn, with the stream in place (created with
  // the settings' limits when absent). Fails, with one line on standard
  // error, when the server has no JetStream or the stream cannot be used.
  static HRESULT Create(natsConnection* pConn, const std::string& strServers,
                        std::unique_ptr<CJetStream>* ppOut);
  ~CJetStream();
  CJetStream(const CJetStream&) = delete;
  CJetStream& operator=(const CJetStream&) = delete;

  // Stores one text on a subject; S_OK once the server acknowledged it.
  HRESULT Publish(const std::string& strSubject, const std::string& strData);
  // Subscribes to a topic's subject from its kept position, or from what is
  // stored next. pfnMessage gets the texts in stream order.
  natsStatus Subscribe(natsSubscription** ppSub, const GUID& guidTopic,
                       const std::string& strSubject, natsMsgHandler pfnMessage, void* pClosure);
  // A message delivered to a topic's subscription: handed to pfnHandOn
  // (which takes it over) when its sequence is past the topic's position,
  // which it then becomes; kept back while the subscription is held;
  // destroyed when it is a copy, not a stored message, or the topic's
  // subscription has ended. Hand-ons happen in delivery order, one at a
  // time. Needs no object, so a late delivery never reaches one that is gone.
  // ullWatch and ullSequence: the subscription and the text, for Claim.
  typedef void (*PFN_HANDON)(natsMsg* pMsg, void* pClosure, uint64_t ullWatch,
                             uint64_t ullSequence);
  static void Take(const GUID& guidTopic, natsMsg* pMsg, PFN_HANDON pfnHandOn, void* pClosure);
  // The core is about to deliver a handed-on text to the topic's sinks: true
  // (and the text's sequence becomes the position that a renewal resumes
  // after) while the subscription that handed it on still stands and the
  // text is past the last one delivered; false, and it is dropped, when that
  // subscription has ended (the one that resumes brings it again).
  static bool Claim(const GUID& guidTopic, uint64_t ullWatch, uint64_t ullSequence);
  // Hands on what the subscriptions that this thread resumed held back.
  static void ReleaseHeld();
  // The client's error handler in the durable mode: a subscription in
  // trouble (heartbeats missed, its consumer lost with a cluster node and
  // not made anew, messages dropped by the client) makes Troubled true, so
  // that the health check fails and the module renews every subscription
  // from its position. Writes one line on standard error per connection.
  static void OnAsyncError(natsConnection* pConn, natsSubscription* pSub, natsStatus s,
                           void* pClosure);
  bool Troubled() const;
  // True when the topic's subscription got nothing for a few seconds and its
  // consumer on the server is gone, or holds messages it does not deliver
  // (a consumer lost with a cluster node that the client did not make anew).
  // Asks the server at most once per quiet spell; for the health check.
  static bool Stalled(const GUID& guidTopic, natsSubscription* pSub);
  // The topic's subscription ended; bLost: because the connection was lost.
  void Unwatched(const GUID& guidTopic, bool bLost);
  // The connection closes with these topics still subscribed.
  void Closing(const std::vector<GUID>& vecWatched);

 private:
  CJetStream(jsCtx* pJs, int64_t llAckWaitMs, unsigned uGeneration);

  jsCtx* m_pJs;
  int64_t m_llAckWaitMs;
  unsigned m_uGeneration;  // of this connection, among the process's
};

}  // namespace tavrovexac
