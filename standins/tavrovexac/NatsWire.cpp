#include "NatsWire.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>

namespace tavrovexac {

namespace {

typedef std::chrono::steady_clock Clock;

// A line of the protocol (INFO, MSG, -ERR ...) longer than this is taken
// for garbage and ends the connection; payloads are read apart.
const size_t kMaxLine = 64 * 1024;
const int kReadChunk = 64 * 1024;
// How often a reader waiting for data looks whether Close wants it to end:
// shutting the socket down wakes it at once where the system does so, this
// bounds the wait where it does not.
const int kStopPollMs = 250;

std::string JsonString(const std::string& str) {
  std::string out = "\"";
  for (unsigned char c : str) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The number after "\"max_payload\":" in an INFO line, 0 when absent.
int64_t MaxPayloadOf(const std::string& strInfo) {
  const char kKey[] = "\"max_payload\":";
  size_t n = strInfo.find(kKey);
  if (n == std::string::npos) return 0;
  long long v = strtoll(strInfo.c_str() + n + sizeof kKey - 1, nullptr, 10);
  return v > 0 ? static_cast<int64_t>(v) : 0;
}

std::vector<std::string> Words(const std::string& strLine) {
  std::vector<std::string> vec;
  size_t i = 0;
  while (i < strLine.size()) {
    size_t j = strLine.find_first_of(" \t", i);
    if (j == std::string::npos) j = strLine.size();
    if (j > i) vec.push_back(strLine.substr(i, j - i));
    i = j + 1;
  }
  return vec;
}

bool StartsWith(const std::string& str, const char* psz) {
  return str.compare(0, strlen(psz), psz) == 0;
}

int MsLeft(Clock::time_point deadline) {
  auto n = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace

bool ParseNatsWireUrl(const std::string& strUrl, NatsWireServer* pServer) {
  const std::string kScheme = "nats://", kTlsScheme = "tls://";
  NatsWireServer server;
  server.bTlsUrl = strUrl.compare(0, kTlsScheme.size(), kTlsScheme) == 0;
  if (!server.bTlsUrl && strUrl.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = strUrl.substr(server.bTlsUrl ? kTlsScheme.size() : kScheme.size());
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = user.find(':');
    if (colon == std::string::npos) {
      server.strToken = user;
    } else {
      server.strUser = user.substr(0, colon);
      server.strPass = user.substr(colon + 1);
    }
  }
  if (rest.empty() || rest.find_first_of(" \t/") != std::string::npos) return false;
  size_t colon = rest.rfind(':');
  if (rest[0] == '[') {  // [IPv6]:port
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    server.strHost = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return false;
      server.strPort = rest.substr(close + 2);
    }
  } else if (colon != std::string::npos) {
    server.strHost = rest.substr(0, colon);
    server.strPort = rest.substr(colon + 1);
  } else {
    server.strHost = rest;
  }
  if (server.strHost.empty() || server.strPort.empty() ||
      server.strPort.find_first_not_of("0123456789") != std::string::npos ||
      atoi(server.strPort.c_str()) > 65535)
    return false;
  *pServer = server;
  return true;
}

ENatsWireResult CNatsWire::Connect(const std::vector<NatsWireServer>& vecServers,
                                   const std::string& strName, int nTimeoutMs,
                                   std::string* pstrWhy) {
  Close();
  m_bStop = false;
  if (!wire::NetStart()) return ENatsWireResult::kNoServer;
  m_bNet = true;
  ENatsWireResult result = ENatsWireResult::kNoServer;
  for (const NatsWireServer& server : vecServers) {
    m_socket = wire::ConnectTcp(server.strHost, server.strPort, nTimeoutMs);
    if (m_socket == wire::kNoSocket) continue;
    m_strIn.clear();
    try {
      result = Handshake(server, strName, nTimeoutMs, pstrWhy);
    } catch (const std::bad_alloc&) {
      result = ENatsWireResult::kNoMemory;
    }
    if (result == ENatsWireResult::kOk) break;
    m_tls.End();
    wire::CloseSocket(m_socket);
    m_socket = wire::kNoSocket;
  }
  if (result != ENatsWireResult::kOk) {
    Close();
    return result;
  }
  {
    GenLib::CMutexLock lock(m_mutex);
    m_bConnected = true;
    m_nPingsSent = m_nPongs = 0;
  }
  try {
    m_reader = std::thread(&CNatsWire::ReadLoop, this);
  } catch (...) {
    Close();
    return ENatsWireResult::kNoMemory;
  }
  return ENatsWireResult::kOk;
}

ENatsWireResult CNatsWire::Handshake(const NatsWireServer& server, const std::string& strName,
                                     int nTimeoutMs, std::string* pstrWhy) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::string line;
  if (!ReadLine(&line, MsLeft(deadline)) || !StartsWith(line, "INFO "))
    return ENatsWireResult::kNoServer;
  int64_t nMax = MaxPayloadOf(line);
  ENatsWireResult tls = StartTls(server, line, MsLeft(deadline), pstrWhy);
  if (tls != ENatsWireResult::kOk) return tls;
  std::string connect =
      "CONNECT {\"verbose\":false,\"pedantic\":false,\"lang\":\"cpp\","
      "\"version\":\"1.0\",\"protocol\":1,\"echo\":true,\"name\":" +
      JsonString(strName);
  if (!server.strUser.empty())
    connect +=
        ",\"user\":" + JsonString(server.strUser) + ",\"pass\":" + JsonString(server.strPass);
  if (!server.strToken.empty()) connect += ",\"auth_token\":" + JsonString(server.strToken);
  connect += "}\r\nPING\r\n";
  if (!SendAll(connect.data(), connect.size())) return ENatsWireResult::kNoServer;
  for (;;) {
    if (!ReadLine(&line, MsLeft(deadline))) return ENatsWireResult::kNoServer;
    if (line == "PONG") break;
    if (StartsWith(line, "-ERR")) {
      if (pstrWhy != nullptr) *pstrWhy = line.substr(4);
      return ENatsWireResult::kRefused;
    }
    if (line == "PING" && !SendAll("PONG\r\n", 6)) return ENatsWireResult::kNoServer;
    if (StartsWith(line, "INFO ")) nMax = MaxPayloadOf(line);
  }
  GenLib::CMutexLock lock(m_mutex);
  m_nMaxPayload = nMax;
  return ENatsWireResult::kOk;
}

void CNatsWire::Close() {
  {
    GenLib::CMutexLock lock(m_mutex);
    m_bConnected = false;
    m_mapSids.clear();
  }
  m_cv.SignalAll();
  m_bStop = true;
  if (m_socket != wire::kNoSocket) wire::ShutdownSocket(m_socket);
  if (m_reader.joinable()) m_reader.join();
  {
    GenLib::CMutexLock lock(m_writeMutex);
    m_tls.End();
    if (m_socket != wire::kNoSocket) wire::CloseSocket(m_socket);
    m_socket = wire::kNoSocket;
  }
  m_strIn.clear();
  if (m_bNet) wire::NetStop();
  m_bNet = false;
}

bool CNatsWire::IsConnected() {
  GenLib::CMutexLock lock(m_mutex);
  return m_bConnected;
}

int64_t CNatsWire::MaxPayload() {
  GenLib::CMutexLock lock(m_mutex);
  return m_nMaxPayload;
}

void CNatsWire::Lost() {
  {
    GenLib::CMutexLock lock(m_mutex);
    m_bConnected = false;
  }
  m_cv.SignalAll();
}

// Under m_writeMutex.
ENatsWireResult CNatsWire::Write(const std::string& str) {
  if (m_socket == wire::kNoSocket || !IsConnected()) return ENatsWireResult::kClosed;
  if (SendAll(str.data(), str.size())) return ENatsWireResult::kOk;
  Lost();
  return ENatsWireResult::kClosed;
}

ENatsWireResult CNatsWire::Publish(const std::string& strSubject, const char* pData, size_t cb) {
  try {
    std::string msg = "PUB " + strSubject + " " + std::to_string(cb) + "\r\n";
    msg.reserve(msg.size() + cb + 2);
    msg.append(pData, cb);
    msg += "\r\n";
    GenLib::CMutexLock lock(m_writeMutex);
    return Write(msg);
  } catch (const std::bad_alloc&) {
    return ENatsWireResult::kNoMemory;
  }
}

ENatsWireResult CNatsWire::Subscribe(const std::string& strSubject, uint64_t* pnSid) {
  try {
    GenLib::CMutexLock lock(m_writeMutex);
    uint64_t nSid;
    {
      GenLib::CMutexLock state(m_mutex);
      if (!m_bConnected) return ENatsWireResult::kClosed;
      nSid = m_nNextSid++;
      m_mapSids[nSid] = true;
    }
    ENatsWireResult result = Write("SUB " + strSubject + " " + std::to_string(nSid) + "\r\n");
    if (result != ENatsWireResult::kOk) {
      GenLib::CMutexLock state(m_mutex);
      m_mapSids.erase(nSid);
      return result;
    }
    *pnSid = nSid;
    return ENatsWireResult::kOk;
  } catch (const std::bad_alloc&) {
    return ENatsWireResult::kNoMemory;
  }
}

void CNatsWire::Unsubscribe(uint64_t nSid) {
  try {
    GenLib::CMutexLock lock(m_writeMutex);
    {
      GenLib::CMutexLock state(m_mutex);
      if (m_mapSids.erase(nSid) == 0) return;
    }
    Write("UNSUB " + std::to_string(nSid) + "\r\n");
  } catch (const std::bad_alloc&) {
  }
}

ENatsWireResult CNatsWire::Flush(int nTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  uint64_t nTarget;
  {
    // The count and the PING go out together, so that the n-th PONG
    // answers the n-th PING.
    GenLib::CMutexLock lock(m_writeMutex);
    {
      GenLib::CMutexLock state(m_mutex);
      if (!m_bConnected) return ENatsWireResult::kClosed;
      nTarget = ++m_nPingsSent;
    }
    ENatsWireResult result = Write("PING\r\n");
    if (result != ENatsWireResult::kOk) return result;
  }
  GenLib::CMutexLock state(m_mutex);
  while (m_nPongs < nTarget && m_bConnected && m_cv.WaitUntil(m_mutex, deadline)) {
  }
  if (m_nPongs >= nTarget) return ENatsWireResult::kOk;
  return m_bConnected ? ENatsWireResult::kTimeout : ENatsWireResult::kClosed;
}

// Reader thread, and Connect before it starts.
bool CNatsWire::ReadLine(std::string* pstrLine, int nTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  size_t nScan = 0;
  for (;;) {
    size_t n = m_strIn.find("\r\n", nScan);
    if (n != std::string::npos) {
      pstrLine->assign(m_strIn, 0, n);
      m_strIn.erase(0, n + 2);
      return true;
    }
    if (m_strIn.size() > kMaxLine) return false;
    nScan = m_strIn.empty() ? 0 : m_strIn.size() - 1;
    char buf[4096];
    int nGot = Recv(buf, sizeof buf, nTimeoutMs < 0 ? -1 : MsLeft(deadline));
    if (nGot <= 0) return false;
    m_strIn.append(buf, static_cast<size_t>(nGot));
  }
}

// RecvSome, where a time-out of -1 waits in steps until Close asks to stop.
int CNatsWire::Recv(char* pBuf, int cbBuf, int nTimeoutMs) {
  if (nTimeoutMs >= 0) return RecvSome(pBuf, cbBuf, nTimeoutMs);
  for (;;) {
    if (m_bStop) return -1;
    int nGot = RecvSome(pBuf, cbBuf, kStopPollMs);
    if (nGot != -2) return nGot;
  }
}

// The next cb bytes of the input into *pstrOut.
bool CNatsWire::ReadBytes(size_t cb, std::string* pstrOut) {
  if (m_strIn.size() >= cb) {
    pstrOut->assign(m_strIn, 0, cb);
    m_strIn.erase(0, cb);
    return true;
  }
  pstrOut->swap(m_strIn);
  m_strIn.clear();
  pstrOut->reserve(cb);
  std::vector<char> buf(kReadChunk);
  while (pstrOut->size() < cb) {
    size_t cbWant = cb - pstrOut->size();
    int nWant = cbWant < buf.size() ? static_cast<int>(cbWant) : kReadChunk;
    int nGot = Recv(buf.data(), nWant, -1);
    if (nGot <= 0) return false;
    pstrOut->append(buf.data(), static_cast<size_t>(nGot));
  }
  return true;
}

void CNatsWire::ReadLoop() {
  try {
    std::string line, payload;
    for (;;) {
      if (!ReadLine(&line, -1)) break;
      if (StartsWith(line, "MSG ")) {
        // MSG <subject> <sid> [reply-to] <bytes>
        std::vector<std::string> words = Words(line);
        if (words.size() != 4 && words.size() != 5) break;
        char* pEnd = nullptr;
        unsigned long long cb = strtoull(words.back().c_str(), &pEnd, 10);
        uint64_t nSid = strtoull(words[2].c_str(), nullptr, 10);
        if (*pEnd != '\0' || cb > (1ull << 31)) break;
        if (!ReadBytes(static_cast<size_t>(cb) + 2, &payload)) break;
        if (payload.compare(static_cast<size_t>(cb), 2, "\r\n") != 0) break;
        bool bLive;
        {
          GenLib::CMutexLock lock(m_mutex);
          bLive = m_mapSids.count(nSid) != 0;
        }
        if (bLive) m_pHandler->OnMessage(nSid, payload.data(), static_cast<size_t>(cb));
      } else if (line == "PING") {
        GenLib::CMutexLock lock(m_writeMutex);
        if (Write("PONG\r\n") != ENatsWireResult::kOk) break;
      } else if (line == "PONG") {
        {
          GenLib::CMutexLock lock(m_mutex);
          ++m_nPongs;
        }
        m_cv.SignalAll();
      } else if (StartsWith(line, "INFO ")) {
        int64_t nMax = MaxPayloadOf(line);
        GenLib::CMutexLock lock(m_mutex);
        if (nMax > 0) m_nMaxPayload = nMax;
      }
      // +OK and -ERR need nothing: a server that gives up on this client
      // closes the connection, which ends the loop.
    }
  } catch (const std::bad_alloc&) {
  }
  Lost();
}

}  // namespace tavrovexac
