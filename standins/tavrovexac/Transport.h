// How published texts travel between the buses of the stand-in. The bus
// core (Bus.h) keeps handles, sinks and subscriptions and makes deliveries;
// a transport only carries a topic's texts from Publish to every process
// that watches the topic, and hands what arrives to the core's receiver.
//
// CreateTransport picks the transport of this process: the NATS one
// (NatsTransport.h) when TAVROVEXAC_URL asks for it, the in-process one
// (InProcTransport.cpp) otherwise; the core does not change.
//
// Threads: the core calls a transport from any thread, never while holding
// its own lock. A transport calls ITransportReceiver::OnText from any thread,
// in arrival order per topic.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "bus/VexacApi.h"

namespace tavrovexac {

// What a durable transport attaches to a text it hands on: the core calls
// pfnClaim(topic, ullWatch, ullSequence) right before it delivers the text
// to the topic's sinks, and delivers it only when the call returns true. So
// the transport counts a text as delivered (and resumes a later
// subscription after it) only once it reached a sink, and a text of a
// subscription that ended while it waited in the core's queue is dropped
// there, to come again through the subscription that resumes. A claim is
// made only when the topic has sinks; pfnClaim runs under the core's lock.
struct CTextMark {
  bool (*pfnClaim)(const GUID& guidTopic, uint64_t ullWatch, uint64_t ullSequence);
  uint64_t ullWatch;
  uint64_t ullSequence;
};

class ITransportReceiver {
 public:
  virtual ~ITransportReceiver() = default;
  // One text that arrived on a watched topic. The receiver takes it over.
  virtual HRESULT OnText(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) = 0;
  // The same for a text that must be claimed before it is delivered; a
  // receiver that hands texts on at once has nothing to claim.
  virtual HRESULT OnClaimedText(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText,
                                const CTextMark& /*mark*/) {
    return OnText(guidTopic, std::move(spText));
  }
};

class ITransport {
 public:
  virtual ~ITransport() = default;
  // Connects (first OpenBus of the process); a failure fails OpenBus.
  virtual HRESULT Open() = 0;
  // Disconnects (last bus closed, or the library released).
  virtual void Close() = 0;
  // False once the connection is lost; HealthCheck then fails.
  virtual bool IsHealthy() = 0;
  // Sends one text on a topic; delivery to watchers may happen later.
  virtual HRESULT Publish(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) = 0;
  // The first subscription of this process to a topic begins / the last ends.
  virtual HRESULT Watch(const GUID& guidTopic) = 0;
  virtual void Unwatch(const GUID& guidTopic) = 0;
};

// A new transport for this process that hands arriving texts to pReceiver;
// null when none can be made.
std::unique_ptr<ITransport> CreateTransport(ITransportReceiver* pReceiver);

}  // namespace tavrovexac
