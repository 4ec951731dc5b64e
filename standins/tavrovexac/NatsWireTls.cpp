// The wire client's TLS: the upgrade of a connection after the server's
// INFO and before CONNECT (NatsWire.h, WireTls.h). Once the session is
// active, Recv and Send go through it.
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
  } else if (m_parser.HasInput()) {
    // The server waits for the handshake: nothing may come before it.
    strWhy = "the server sent more than its INFO before the TLS handshake";
  } else if (m_tls.Start(m_socket, server.strHost, server.strTlsCa, nTimeoutMs, &strWhy)) {
    return ENatsWireResult::kOk;
  }
  if (pstrWhy != nullptr) *pstrWhy = strWhy;
  return ENatsWireResult::kTlsFailed;
}

}  // namespace tavrovexac
