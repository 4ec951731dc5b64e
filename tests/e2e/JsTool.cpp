// js_tool: a plain NATS client for the durable bus's tests, in a process of
// its own (the NATS client library is one per process, and the stand-in in
// the test's process takes it down whenever its last connection closes).
// It plays the operator and foreign hosts:
//   js_tool URLS stream NAME REPLICAS MAX_MSGS DISCARD_NEW SUBJECTS TIMEOUT_MS
//       makes a file-stored stream (MAX_MSGS 0: no limit; DISCARD_NEW 1: a
//       full stream refuses more), retrying until a cluster can place it
//   js_tool URLS publish SUBJECT PREFIX FIRST LAST
//       stores the publications PREFIX<n> for n from FIRST to LAST on the
//       topic's subject as the module would send them, each acknowledged
//   js_tool URLS messages NAME
//       prints how many messages the stream holds
// Exits 0 on success, 1 on a bad command line, 2 when a step failed (the
// reason on standard error). Connecting waits up to 15 s for a server.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "JetStreamServers.h"

namespace {

const int kConnectMs = 15000;

int Fail(const std::string& strWhy) {
  fprintf(stderr, "js_tool: %s\n", strWhy.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  std::string strCommand = argv[2];
  vexa_e2e::CJsClient client;
  if (!client.Connect(argv[1], kConnectMs)) return Fail(client.Error());
  if (strCommand == "stream" && argc == 9) {
    if (!client.AddStream(argv[3], atoi(argv[4]), atoll(argv[5]), strcmp(argv[6], "1") == 0,
                          argv[7], atoi(argv[8])))
      return Fail(client.Error());
    return 0;
  }
  if (strCommand == "publish" && argc == 7) {
    std::string strSubject = argv[3];
    for (int n = atoi(argv[5]); n <= atoi(argv[6]); ++n) {
      std::string strPayload = argv[4] + std::to_string(n);
      if (!client.Publish(strSubject, vexa_e2e::PublicationText(strPayload)))
        return Fail("not stored: " + strPayload);
    }
    return 0;
  }
  if (strCommand == "messages" && argc == 4) {
    int64_t ll = client.StreamMessages(argv[3]);
    if (ll < 0) return Fail(std::string("no stream ") + argv[3]);
    printf("%lld\n", static_cast<long long>(ll));
    return 0;
  }
  return 1;
}
