// The wire client's TLS: the upgrade of a connection after the server's
// INFO and before CONNECT (NatsWire.h, WireTls.h). Once the session is
// active, Recv and Send go through it.
#include <string>

#include "NatsWire.h"

namespace tavrovexac {

namespace {

// Whether the INFO line has "key":true, blanks allowed around the colon as
// JSON allows them.
bool InfoSays(const std::string& strInfo, const char* pszKey) {
  const std::string strKey = std::string("\"") + pszKey + "\"";
  for (size_t pos = strInfo.find(strKey); pos != std::string::npos;
       pos = strInfo.find(strKey, pos + 1)) {
    size_t i = strInfo.find_first_not_of(" \t", pos + strKey.size());
    if (i == std::string::npos || strInfo[i] != ':') continue;
    i = strInfo.find_first_not_of(" \t", i + 1);
    if (i != std::string::npos && strInfo.compare(i, 4, "true") == 0) return true;
  }
  return false;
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
