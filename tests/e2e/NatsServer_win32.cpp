// Under Wine the tests cannot start nats-server, a Linux program: the
// suite's driver (with-nats-server) runs one beside Wine on a loopback port
// and names it in VEXA_TEST_NATS_URL. Start takes that server; a server of
// the test's own (a given port, extra arguments) and Stop are not possible.
#include <stdlib.h>

#include <string>

#include "NatsServer.h"

namespace vexa_e2e {

CNatsServer::~CNatsServer() {}

std::string CNatsServer::FindProgram() { return ""; }
int CNatsServer::FreePort() { return 0; }
bool CNatsServer::Accepts(int) { return false; }

std::string CNatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(m_nPort); }

bool CNatsServer::Start(int nPort, const std::vector<std::string>& extraArgs) {
  const char* pszUrl = getenv("VEXA_TEST_NATS_URL");
  std::string strUrl = pszUrl != nullptr ? pszUrl : "";
  const std::string kPrefix = "nats://127.0.0.1:";
  if (nPort != 0 || !extraArgs.empty()) {
    m_strError = "under Wine only the driver's nats-server is available";
    return false;
  }
  if (strUrl.compare(0, kPrefix.size(), kPrefix) != 0) {
    m_strError = "VEXA_TEST_NATS_URL names no nats://127.0.0.1 server (tests/e2e/with-nats-server)";
    return false;
  }
  m_nPort = atoi(strUrl.c_str() + kPrefix.size());
  return true;
}

void CNatsServer::Stop() {}

}  // namespace vexa_e2e
