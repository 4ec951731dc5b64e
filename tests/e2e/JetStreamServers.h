// nats-servers with JetStream for the durable bus's tests: one, or three on
// loopback forming one cluster (routes between fixed free ports), each with
// its file store in a temporary folder removed at the end. Servers are
// started and killed by their process ids (CNatsServer); a killed one is
// restarted on the same ports with the same store.
//
// CJsClient is a plain NATS client (not the module): it makes the stream as
// an operator would, publishes with acknowledgement as a foreign host would,
// and reads the stream's state. It runs in js_tool (JsTool.cpp), never in a
// process that has the module loaded: the NATS client library is one per
// process, and the stand-in takes it down when its last connection closes.
// RunJsTool runs that program.
//
// Use from the test's thread.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "NatsServer.h"
#include "bus/VexacApi.h"

namespace vexa_e2e {

class CJsServers {
 public:
  CJsServers() = default;
  ~CJsServers();
  CJsServers(const CJsServers&) = delete;
  CJsServers& operator=(const CJsServers&) = delete;

  // nCount 1 or 3. False with Error() set when a server does not start,
  // after up to three attempts on freshly picked ports.
  bool Start(int nCount);
  // SIGKILL of server i / its restart on the same ports and store.
  void Kill(size_t i) { m_servers[i]->Stop(); }
  bool Restart(size_t i);

  size_t Count() const { return m_servers.size(); }
  std::string Url(size_t i) const { return m_servers[i]->Url(); }
  // Every server's URL, comma-separated.
  std::string Urls() const;
  const std::string& Error() const { return m_strError; }

 private:
  bool StartOnce(int nCount);

  std::string m_strDir;
  std::vector<std::unique_ptr<CNatsServer>> m_servers;
  std::vector<int> m_clientPorts;
  std::string m_strError;
};

class CJsClient {
 public:
  CJsClient() = default;
  ~CJsClient();
  CJsClient(const CJsClient&) = delete;
  CJsClient& operator=(const CJsClient&) = delete;

  // Connects (no reconnect) and makes the JetStream context; waits up to
  // nTimeoutMs for a server that answers.
  bool Connect(const std::string& strUrls, int nTimeoutMs);
  void Close();
  // Makes the stream over the subjects (file storage), retrying until the
  // cluster can place it or nTimeoutMs passes. nMaxMsgs > 0 with bDiscardNew
  // makes a full stream refuse more.
  bool AddStream(const std::string& strName, int nReplicas, int64_t llMaxMsgs, bool bDiscardNew,
                 const std::string& strSubjects, int nTimeoutMs);
  // Stores one text; true once acknowledged.
  bool Publish(const std::string& strSubject, const std::string& strData);
  // The number of messages the stream holds, -1 on failure.
  int64_t StreamMessages(const std::string& strName);

  natsConnection* Connection() const { return m_pConn; }
  jsCtx* Js() const { return m_pJs; }
  const std::string& Error() const { return m_strError; }

 private:
  natsConnection* m_pConn = nullptr;
  jsCtx* m_pJs = nullptr;
  std::string m_strError;
};

// The bus text of a publication of these bytes (type-1 frame, Base64) and
// its subject, as the module would put them on the bus.
std::string PublicationText(const std::string& strPayload);
std::string TopicSubject(const GUID& topic);

// Runs js_tool with these arguments (after the program's name); its exit
// code (-1 when it could not run or ended by a signal). Its standard output
// goes to *pstrOut when given; its standard error stays the test's.
int RunJsTool(const std::vector<std::string>& args, std::string* pstrOut = nullptr);

}  // namespace vexa_e2e
