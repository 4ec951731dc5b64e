// The NATS transport: the bus of this process spans processes and machines
// through one or more nats-server instances.
//
// Chosen when TAVROVEXAC_URL is set and not empty; it then holds a
// comma-separated list of servers, each nats://host:port or tls://host:port.
// Settings, all read from the environment when the bus is opened:
//   TAVROVEXAC_URL        the servers (user information in a URL is never printed)
//   TAVROVEXAC_CREDS      a NATS credentials file (JWT and NKey seed)
//   TAVROVEXAC_TLS_CA     CA certificates to verify the servers with; turns TLS on
//   TAVROVEXAC_SEND_ASAP  1 (the default, see kSendAsapDefault in
//                         NatsTransport.cpp) writes each publication at once;
//                         0 lets the client's flusher gather writes
//   TAVROVEXAC_DURABLE    1 stores every text in a JetStream stream and
//                         resumes subscriptions after a lost connection
//                         (JetStream.h, with the stream's own settings)
//
// Behaviour, as the bus core (Bus.h) relies on it:
// - A topic is the subject "vexa.{GUID}" (SubjectOf in NatsText.h); a text
//   travels as UTF-8 and arrives as the same wide text. A publication reaches
//   every process watching the subject, this one included.
// - Open fails with 0x800706BA when no server answers, with E_INVALIDARG for
//   a list that names no nats:// or tls:// server, and writes one line on
//   standard error saying why; the core then fails OpenBus.
// - The client's own reconnect is off: a lost server closes the connection
//   for good, IsHealthy turns false and stays so, and Publish and Watch fail
//   with 0x800706BA. The module's recovery closes the bus and opens a new one.
// - Publish fails with 0x800710F0 for a text whose UTF-8 form is longer
//   than the server's maximum payload, and with E_INVALIDARG for wide text
//   that has no UTF-8 form (a lone surrogate, a value past U+10FFFF).
// - Arrivals are handed to the receiver on the NATS client's shared delivery
//   thread, in arrival order per subject. After Close returns none is handed
//   on. The threads of a connection do not grow with its topics, nor does the
//   cost of Watch, Unwatch, Publish or IsHealthy; only the watched subjects
//   are subscribed on the server.
// - Nothing secret (credentials, passwords in URLs) is ever printed.
// Thread-safe; Close may race Publish and the others.
#pragma once

#include <memory>

#include "Transport.h"

namespace tavrovexac {

// True when TAVROVEXAC_URL asks for NATS.
bool NatsChosen();

// A NATS transport handing arrivals to pReceiver; null when out of memory.
std::unique_ptr<ITransport> CreateNatsTransport(ITransportReceiver* pReceiver);

}  // namespace tavrovexac
