// A TLS client session over a connected socket of WireSocket.h, for the
// NATS wire client (WireTls_mbedtls.cpp, over mbed TLS). It offers the
// socket's own receive and send shape, so the wire client reads and writes
// through it once the connection is upgraded.
//
// Start runs the handshake within a time limit and verifies the server:
// its certificate chain against the CA certificates of a PEM file, and its
// name against the host the client connected to (a DNS name against the
// certificate's DNS names, an IPv4 or IPv6 literal against its IP
// addresses). A failure gives a short line of printable ASCII saying why.
//
// Threads: Start and End while no other call runs; after Start one thread
// may receive while another sends. The session is locked around each step
// of mbed TLS: a receive waits on the network without the lock, a send
// writes its records with it, so a send that waits for a server that stops
// reading holds a receive off until the send ends (at its time limit at
// the latest). The socket stays the caller's: End frees the session, the
// caller closes the socket; ShutdownSocket on it ends a waiting receive or
// send as it does on the socket.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>

#include "WireSocket.h"

namespace tavrovexac {
namespace wire {

class CTlsSession {
 public:
  CTlsSession();
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // The handshake on s with the server strHost, verified against the CA
  // certificates in strCaFile, within nTimeoutMs. false with *pstrWhy set
  // (the session then inactive) when the file cannot be used, the server
  // cannot be verified, the handshake fails or the time runs out.
  bool Start(Socket s, const std::string& strHost, const std::string& strCaFile, int nTimeoutMs,
             std::string* pstrWhy);
  // True between a successful Start and End.
  bool Active() const { return m_spState != nullptr; }
  void End();

  // As RecvSome and SendAll of WireSocket.h, on the plain text of the
  // session: received bytes (> 0), 0 when the server closed (or sent its
  // close notice), -1 on an error, -2 when nothing came within nTimeoutMs
  // (-1: wait for ever). SendAll writes all of cb bytes within nTimeoutMs
  // (>= 0) in all; after kFailed or kTimedOut the session cannot be used on.
  int RecvSome(char* pBuf, int cbBuf, int nTimeoutMs);
  ESend SendAll(const char* p, size_t cb, int nTimeoutMs);

  struct State;

 private:
  std::unique_ptr<State> m_spState;
};

// The bytes of an IPv4 (4) or IPv6 (16) literal in *pstrBytes; false for
// anything else (a host name).
bool ParseIpLiteral(const std::string& strHost, std::string* pstrBytes);

}  // namespace wire
}  // namespace tavrovexac
