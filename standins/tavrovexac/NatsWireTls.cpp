// The wire client's TLS: the upgrade of a connection after the server's
// INFO and before CONNECT, and the socket's receive and send through the
// session once it is active (NatsWire.h, WireTls.h).
#include <string>

#include "NatsWire.h"

namespace tavrovexac {

namespace {

// Whether the INFO line has "key":true.
bool InfoSays(const std::string& strInfo, const char* pszKey) {
  return strInfo.find(std::string("\"") + pszKey + "\":true") != std::string::npos;
}

}  // namespace

// Connect's thread, before the reader starts.
ENatsWireResult CNatsWire::StartTls(const NatsWireServer& server, const std::string& strInfo,
                                    int nTimeoutMs, std::string* pstrWhy) {
  std::string strWhy;
  bool bRequired = InfoSays(strInfo, "tls_required");
  bool bOffered = bRequired || InfoSays(strInfo, "tls_available");
  if (server.strTlsCa.empty()) {
    if (!bRequired) return ENatsWireResult::kOk;
    strWhy = "the server requires TLS";
  } else if (!bOffered) {
    strWhy = "the server does not offer TLS";
  } else if (!m_strIn.empty()) {
    // The server waits for the handshake: nothing may come before it.
    strWhy = "the server sent more than its INFO before the TLS handshake";
  } else if (m_tls.Start(m_socket, server.strHost, server.strTlsCa, nTimeoutMs, &strWhy)) {
    return ENatsWireResult::kOk;
  }
  if (pstrWhy != nullptr) *pstrWhy = strWhy;
  return ENatsWireResult::kTlsFailed;
}

int CNatsWire::RecvSome(char* pBuf, int cbBuf, int nTimeoutMs) {
  return m_tls.Active() ? m_tls.RecvSome(pBuf, cbBuf, nTimeoutMs)
                        : wire::RecvSome(m_socket, pBuf, cbBuf, nTimeoutMs);
}

bool CNatsWire::SendAll(const char* p, size_t cb) {
  return m_tls.Active() ? m_tls.SendAll(p, cb) : wire::SendAll(m_socket, p, cb);
}

}  // namespace tavrovexac
