// A fake NATS server of a test on 127.0.0.1: the first connection is
// served by the test's script (a server that misbehaves as the test wants),
// every later one by a well-behaved server that completes the handshake
// and answers PINGs, so that a client that reconnects finds a working
// server. Each connection runs on a thread of its own; Stop (and the
// destructor) ends them all.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeServerNet.h"

namespace vexa_wire_test {

// One connection, as a script sees it. Every call gives up once the server
// stops or the client is gone, and waits a few seconds at most.
class CFakePeer {
 public:
  CFakePeer(tavrovexac::wire::Socket s, const std::atomic<bool>* pbStop)
      : m_socket(s), m_pbStop(pbStop) {}

  bool Send(const std::string& str);
  // The client's next line, without CRLF (a PUB's payload is a line too).
  bool ReadLine(std::string* pstrLine);
  // Reads lines until one starts with strPrefix.
  bool Await(const std::string& strPrefix, std::string* pstrLine = nullptr);

  // INFO (with this max_payload), then CONNECT and PING read, PONG sent.
  bool Handshake(int64_t cbMaxPayload = 1 << 20);
  // The id of the client's next SUB, once the PING behind it is answered;
  // 0 when none came.
  uint64_t AwaitSubscription();
  // PONG to every PING until the client goes or the server stops.
  void AnswerPings();
  // Keeps the connection without reading until the server stops.
  void Hold();
  bool Stopping() const { return *m_pbStop; }

  // Set by the server for Hold.
  std::mutex* m_pMutex = nullptr;
  std::condition_variable* m_pCv = nullptr;

 private:
  tavrovexac::wire::Socket m_socket;
  const std::atomic<bool>* m_pbStop;
  std::string m_strIn;
  bool m_bGone = false;  // the client closed the connection
};

class CFakeNatsServer {
 public:
  typedef std::function<void(CFakePeer&)> Script;

  CFakeNatsServer() = default;
  ~CFakeNatsServer() { Stop(); }
  CFakeNatsServer(const CFakeNatsServer&) = delete;
  CFakeNatsServer& operator=(const CFakeNatsServer&) = delete;

  // cbRecvBuffer as CListener::Listen takes it.
  bool Start(Script script, int cbRecvBuffer = 0);
  void Stop();
  // "nats://127.0.0.1:<port>"
  std::string Url() const;

 private:
  void AcceptLoop();
  void Serve(tavrovexac::wire::Socket s, bool bFirst);

  CListener m_listener;
  Script m_script;
  std::atomic<bool> m_bStop{false};
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::thread> m_threads;               // under m_mutex
  std::vector<tavrovexac::wire::Socket> m_sockets;  // under m_mutex
};

}  // namespace vexa_wire_test
