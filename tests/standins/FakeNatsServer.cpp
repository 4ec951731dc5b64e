#include "FakeNatsServer.h"

#include <stdlib.h>

#include <chrono>

namespace vexa_wire_test {

namespace wire = tavrovexac::wire;

namespace {

const int kSendLimitMs = 2000;
const int kReadLimitMs = 5000;
const int kSliceMs = 50;

}  // namespace

bool CFakePeer::Send(const std::string& str) {
  return !Stopping() &&
         wire::SendAll(m_socket, str.data(), str.size(), kSendLimitMs) == wire::ESend::kSent;
}

bool CFakePeer::ReadLine(std::string* pstrLine) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
  for (;;) {
    size_t n = m_strIn.find("\r\n");
    if (n != std::string::npos) {
      pstrLine->assign(m_strIn, 0, n);
      m_strIn.erase(0, n + 2);
      return true;
    }
    if (Stopping() || std::chrono::steady_clock::now() > deadline) return false;
    char buf[4096];
    int nGot = wire::RecvSome(m_socket, buf, sizeof buf, kSliceMs);
    if (nGot == -2) continue;
    if (nGot <= 0) {
      m_bGone = true;
      return false;
    }
    m_strIn.append(buf, static_cast<size_t>(nGot));
  }
}

bool CFakePeer::Await(const std::string& strPrefix, std::string* pstrLine) {
  std::string line;
  while (ReadLine(&line)) {
    if (line.compare(0, strPrefix.size(), strPrefix) == 0) {
      if (pstrLine != nullptr) pstrLine->swap(line);
      return true;
    }
  }
  return false;
}

bool CFakePeer::Handshake(int64_t cbMaxPayload) {
  return Send("INFO {\"server_id\":\"fake\",\"version\":\"2.9.0\",\"proto\":1,\"max_payload\":" +
              std::to_string(cbMaxPayload) + "}\r\n") &&
         Await("CONNECT ") && Await("PING") && Send("PONG\r\n");
}

uint64_t CFakePeer::AwaitSubscription() {
  std::string line;
  if (!Await("SUB ", &line)) return 0;
  uint64_t nSid = strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
  return Await("PING") && Send("PONG\r\n") ? nSid : 0;
}

void CFakePeer::AnswerPings() {
  std::string line;
  while (!Stopping() && !m_bGone) {
    if (ReadLine(&line) && line == "PING" && !Send("PONG\r\n")) return;
  }
}

void CFakePeer::Hold() {
  std::unique_lock<std::mutex> lock(*m_pMutex);
  while (!Stopping()) m_pCv->wait(lock);
}

bool CFakeNatsServer::Start(Script script, int cbRecvBuffer) {
  m_script = std::move(script);
  m_bStop = false;
  if (!m_listener.Listen(cbRecvBuffer)) return false;
  m_acceptor = std::thread(&CFakeNatsServer::AcceptLoop, this);
  return true;
}

std::string CFakeNatsServer::Url() const {
  return "nats://127.0.0.1:" + std::to_string(m_listener.Port());
}

void CFakeNatsServer::AcceptLoop() {
  bool bFirst = true;
  while (!m_bStop) {
    wire::Socket s = m_listener.Accept(kSliceMs);
    if (s == wire::kNoSocket) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets.push_back(s);
    m_threads.emplace_back(&CFakeNatsServer::Serve, this, s, bFirst);
    bFirst = false;
  }
}

void CFakeNatsServer::Serve(wire::Socket s, bool bFirst) {
  CFakePeer peer(s, &m_bStop);
  peer.m_pMutex = &m_mutex;
  peer.m_pCv = &m_cv;
  if (bFirst) {
    m_script(peer);
  } else if (peer.Handshake()) {
    peer.AnswerPings();
  }
}

void CFakeNatsServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    for (wire::Socket s : m_sockets) wire::ShutdownSocket(s);
  }
  m_cv.notify_all();
  if (m_acceptor.joinable()) m_acceptor.join();
  // The acceptor has ended: nothing adds to the lists any more.
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
  for (wire::Socket s : m_sockets) wire::CloseSocket(s);
  m_sockets.clear();
  m_listener.Close();
}

}  // namespace vexa_wire_test
