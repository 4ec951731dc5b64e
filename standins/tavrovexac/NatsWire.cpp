/*
 * Keeps one NATS session over a TCP or TLS socket, from the server URL to the end of the
 * connection. Connect runs the handshake on the caller's thread and then starts the reader, which
 * alone feeds the parser from there on and passes messages and server errors to the handler.
 * Callers write under m_writeMutex; connection state, live ids and PING counts sit under m_mutex,
 * which is taken second wherever both are held. A failed read or write ends in Drop, which marks
 * the connection lost and shuts the socket down, while closing the socket is left to Close after
 * the reader has been joined.
 */
#include "NatsWire.h"

#include <stdlib.h>

namespace tavrovexac {

namespace {

// A steady clock, so that setting the system time neither stretches nor cuts a deadline.
typedef std::chrono::steady_clock Clock;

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

}  // namespace

bool ParseNatsWireUrl(const std::string& strUrl, NatsWireServer* pServer) {
  const std::string kScheme = "nats://", kTlsScheme = "tls://";
  NatsWireServer server;
  server.bTlsUrl = strUrl.compare(0, kTlsScheme.size(), kTlsScheme) == 0;
  if (!server.bTlsUrl && strUrl.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = strUrl.substr(server.bTlsUrl ? kTlsScheme.size() : kScheme.size());
  // The last '@' ends the user information, so a password may contain '@'. The first ':' inside it
  // ends the user name, so a password may contain ':' too; without a ':' the whole is a token.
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

// Gives each server its own limit: the deadline is set before the TCP connection, so the handshake
// gets what the connection left of nTimeoutMs. An earlier connection is closed first, which lets
// the object be used again.
ENatsWireResult CNatsWire::Connect(const std::vector<NatsWireServer>& vecServers,
                                   const std::string& strName, int nTimeoutMs,
                                   std::string* pstrWhy) {
  Close();
  m_bStop = false;
  m_nTimeoutMs = nTimeoutMs;
  std::string strWhy = "no server given";
  if (!wire::NetStart()) return ENatsWireResult::kNoServer;
  // Remembered so that Close calls NetStop only for a NetStart that succeeded.
  m_bNet = true;
  ENatsWireResult result = ENatsWireResult::kNoServer;
  for (const NatsWireServer& server : vecServers) {
    // One limit for the connection and the handshake on it.
    auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    m_socket = wire::ConnectTcp(server.strHost, server.strPort, nTimeoutMs);
    if (m_socket == wire::kNoSocket) {
      result = ENatsWireResult::kNoServer;
      strWhy = "no connection accepted";
      continue;
    }
    // Bytes or an error left from the previous server must not be read as this one's answer.
    m_parser.Reset();
    try {
      result = Handshake(server, strName, deadline, &strWhy);
    } catch (...) {
      result = ENatsWireResult::kNoMemory;
      strWhy = "out of memory";
    }
    if (result == ENatsWireResult::kOk) break;
    // The TLS session runs over the socket, so it ends before the socket is closed.
    m_tls.End();
    wire::CloseSocket(m_socket);
    m_socket = wire::kNoSocket;
  }
  if (result != ENatsWireResult::kOk) {
    if (pstrWhy != nullptr) pstrWhy->swap(strWhy);
    Close();
    return result;
  }
  {
    // Set before the reader starts: Drop records a reason only while m_bConnected is true, so a
    // connection lost at once would otherwise be missed. Both counters restart together because
    // Flush matches PONGs to PINGs by number; the handshake's own pair is not counted. m_nNextSid
    // runs on, so ids are not reused on a later connection.
    GenLib::CMutexLock lock(m_mutex);
    m_bConnected = true;
    m_strLostWhy.clear();
    m_bServerError = false;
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

// The INFO is read in plain text before TLS starts, and CONNECT with its credentials follows only
// after StartTls succeeded. The first step that fails ends the sequence and has its result
// returned.
ENatsWireResult CNatsWire::Handshake(const NatsWireServer& server, const std::string& strName,
                                     Clock::time_point deadline, std::string* pstrWhy) {
  std::string strInfo;
  ENatsWireResult r = ReadInfo(deadline, &strInfo, pstrWhy);
  if (r == ENatsWireResult::kOk) r = StartTls(server, strInfo, wire::MsLeft(deadline), pstrWhy);
  if (r == ENatsWireResult::kOk) r = SendConnect(server, strName, deadline, pstrWhy);
  if (r == ENatsWireResult::kOk) r = AwaitPong(deadline, pstrWhy);
  return r;
}

ENatsWireResult CNatsWire::ReadInfo(Clock::time_point deadline, std::string* pstrInfo,
                                    std::string* pstrWhy) {
  NatsOp op;
  ENatsWireResult r = NextOp(&op, deadline, pstrWhy);
  if (r != ENatsWireResult::kOk) return r;
  if (op.eOp != ENatsOp::kInfo) {
    *pstrWhy = "the server did not begin with INFO";
    return ENatsWireResult::kProtocol;
  }
  // Taken before the swap below, which empties op.strText.
  TakeInfo(op.strText, true);
  pstrInfo->swap(op.strText);
  return ENatsWireResult::kOk;
}

void CNatsWire::TakeInfo(const std::string& strInfo, bool bFirst) {
  // The first INFO of a connection sets the limit (none given: the cap);
  // a later one changes it only when it names one.
  int64_t nMax = NatsMaxPayloadOf(strInfo);
  if (nMax <= 0 && !bFirst) return;
  // Runs on Connect's thread during the handshake and on the reader's afterwards, so the parser
  // needs no lock; m_nMaxPayload does, since MaxPayload reads it from other threads. With no limit
  // in the first INFO the parser uses its cap while MaxPayload reports 0.
  m_parser.SetMaxPayload(nMax);
  GenLib::CMutexLock lock(m_mutex);
  m_nMaxPayload = nMax;
}

ENatsWireResult CNatsWire::SendConnect(const NatsWireServer& server, const std::string& strName,
                                       Clock::time_point deadline, std::string* pstrWhy) {
  // With verbose off the server does not confirm each operation with +OK, and echo lets this
  // connection receive its own publications.
  std::string connect =
      "CONNECT {\"verbose\":false,\"pedantic\":false,\"lang\":\"cpp\","
      "\"version\":\"1.0\",\"protocol\":1,\"echo\":true,\"name\":" +
      JsonString(strName);
  if (!server.strUser.empty())
    connect +=
        ",\"user\":" + JsonString(server.strUser) + ",\"pass\":" + JsonString(server.strPass);
  if (!server.strToken.empty()) connect += ",\"auth_token\":" + JsonString(server.strToken);
  // The PING forces an answer: a PONG shows that CONNECT was accepted, while a refusal arrives as
  // -ERR before it.
  connect += "}\r\nPING\r\n";
  wire::ESend e = Send(connect, wire::MsLeft(deadline));
  if (e == wire::ESend::kSent) return ENatsWireResult::kOk;
  *pstrWhy =
      e == wire::ESend::kTimedOut ? "the server took no CONNECT in time" : "the connection failed";
  return e == wire::ESend::kTimedOut ? ENatsWireResult::kTimeout : ENatsWireResult::kNoServer;
}

ENatsWireResult CNatsWire::AwaitPong(Clock::time_point deadline, std::string* pstrWhy) {
  for (;;) {
    NatsOp op;
    ENatsWireResult r = NextOp(&op, deadline, pstrWhy);
    if (r != ENatsWireResult::kOk) return r;
    switch (op.eOp) {
      case ENatsOp::kPong:
        return ENatsWireResult::kOk;
      case ENatsOp::kErr:
        pstrWhy->swap(op.strText);
        return ENatsWireResult::kRefused;
      case ENatsOp::kPing: {
        // Sent directly, since Write refuses while m_bConnected is still false; no other writer
        // can be active yet.
        wire::ESend e = Send("PONG\r\n", wire::MsLeft(deadline));
        if (e == wire::ESend::kTimedOut) {
          *pstrWhy = "no answer to the handshake in time";
          return ENatsWireResult::kTimeout;
        }
        if (e != wire::ESend::kSent) {
          *pstrWhy = "the connection failed";
          return ENatsWireResult::kNoServer;
        }
        break;
      }
      case ENatsOp::kInfo:
        TakeInfo(op.strText, false);
        break;
      default:  // +OK; a MSG cannot be for a subscription yet
        break;
    }
  }
}

// Asks the parser before the socket, because one read can hold several operations: after
// "+OK\r\nPONG\r\n" the second call needs no Recv. Bytes behind the last operation stay in the
// parser for the reader thread.
ENatsWireResult CNatsWire::NextOp(NatsOp* pOp, Clock::time_point deadline, std::string* pstrWhy) {
  char buf[4096];
  for (;;) {
    // Looked at before every operation: a server that floods the
    // handshake with +OK or PING does not keep it beyond the deadline.
    if (Clock::now() >= deadline) {
      *pstrWhy = "no answer to the handshake in time";
      return ENatsWireResult::kTimeout;
    }
    std::string strWhy;
    ENatsParse e = m_parser.Next(pOp, &strWhy);
    if (e == ENatsParse::kOp) return ENatsWireResult::kOk;
    if (e == ENatsParse::kError) {
      *pstrWhy = "protocol error: " + strWhy;
      return ENatsWireResult::kProtocol;
    }
    int nGot = Recv(buf, sizeof buf, wire::MsLeft(deadline));
    if (nGot == -2) continue;  // the deadline, looked at above
    if (nGot <= 0) {
      *pstrWhy = nGot == 0 ? "the server closed the connection" : "the connection failed";
      return ENatsWireResult::kNoServer;
    }
    if (!m_parser.Feed(buf, static_cast<size_t>(nGot))) {
      *pstrWhy = "out of memory";
      return ENatsWireResult::kNoMemory;
    }
  }
}

// May be called repeatedly, and runs from Connect and the destructor as well. The order matters:
// mark closed, wake waiters, stop and join the reader, and only then release the socket and parser
// it uses without a lock.
void CNatsWire::Close() {
  {
    GenLib::CMutexLock lock(m_mutex);
    // Cleared first so that the reader's Drop, caused by the shutdown below, records no reason,
    // and so that a waiting Flush returns kClosed.
    m_bConnected = false;
    m_mapSids.clear();
  }
  m_cv.SignalAll();
  m_bStop = true;
  // Wakes the reader and any writer waiting on the socket.
  if (m_socket != wire::kNoSocket) wire::ShutdownSocket(m_socket);
  if (m_reader.joinable()) m_reader.join();
  {
    // Waits for a writer still inside Send; a later one finds kNoSocket in Write and returns
    // kClosed.
    GenLib::CMutexLock lock(m_writeMutex);
    m_tls.End();
    if (m_socket != wire::kNoSocket) wire::CloseSocket(m_socket);
    m_socket = wire::kNoSocket;
  }
  m_parser.Reset();
  if (m_bNet) wire::NetStop();
  m_bNet = false;
}

bool CNatsWire::IsConnected() {
  GenLib::CMutexLock lock(m_mutex);
  return m_bConnected;
}

std::string CNatsWire::LostWhy() {
  GenLib::CMutexLock lock(m_mutex);
  // Copying the text can run out of memory; the caller then gets an empty reason instead of an
  // exception.
  try {
    return m_strLostWhy;
  } catch (...) {
    return std::string();
  }
}

int64_t CNatsWire::MaxPayload() {
  GenLib::CMutexLock lock(m_mutex);
  return m_nMaxPayload;
}

void CNatsWire::Drop(const std::string& strWhy) {
  {
    GenLib::CMutexLock lock(m_mutex);
    // Only the call that finds the connection up stores its reason. When a write times out and the
    // shutdown then makes the reader fail, the timeout remains the reason.
    if (m_bConnected) {
      m_bConnected = false;
      try {
        m_strLostWhy = strWhy;
      } catch (...) {
      }
    }
  }
  // Wakes every Flush, whose PONG can no longer come.
  m_cv.SignalAll();
  // The reader and the writers are the only callers, and the socket stays
  // open until Close has joined the one and holds out the others.
  wire::ShutdownSocket(m_socket);
}

// Reads and clears the flag in one step, so one -ERR fails one call, not all that follow.
bool CNatsWire::TakeServerError() {
  GenLib::CMutexLock lock(m_mutex);
  bool b = m_bServerError;
  m_bServerError = false;
  return b;
}

// The session (m_tls) is started before the reader and ended after it, as
// m_socket is set and cleared.
int CNatsWire::Recv(char* pBuf, int cbBuf, int nTimeoutMs) {
  auto RecvSome = [&](int nMs) {
    return m_tls.Active() ? m_tls.RecvSome(pBuf, cbBuf, nMs)
                          : wire::RecvSome(m_socket, pBuf, cbBuf, nMs);
  };
  // A result above 0 is a byte count, 0 means the server closed, -2 that the time passed, and
  // other negative values a failure. With a negative limit the wait is cut into slices of
  // kStopPollMs, and -2 only leads to another look at m_bStop.
  if (nTimeoutMs >= 0) return RecvSome(nTimeoutMs);
  for (;;) {
    if (m_bStop) return -1;
    int nGot = RecvSome(kStopPollMs);
    if (nGot != -2) return nGot;
  }
}

wire::ESend CNatsWire::Send(const std::string& str, int nTimeoutMs) {
  return m_tls.Active() ? m_tls.SendAll(str.data(), str.size(), nTimeoutMs)
                        : wire::SendAll(m_socket, str.data(), str.size(), nTimeoutMs);
}

// Under m_writeMutex.
ENatsWireResult CNatsWire::Write(const std::string& str) {
  // Close clears m_socket under the same m_writeMutex, so it cannot vanish between this test and
  // the Send. IsConnected takes m_mutex inside it, which fixes the lock order.
  if (m_socket == wire::kNoSocket || !IsConnected()) return ENatsWireResult::kClosed;
  wire::ESend e = Send(str, m_nTimeoutMs);
  if (e == wire::ESend::kSent) return ENatsWireResult::kOk;
  if (e == wire::ESend::kTimedOut) {
    // Part of the command may already have been sent, and anything written after it would be read
    // as its remainder, so the connection cannot be kept.
    Drop("the server took no data for " + std::to_string(m_nTimeoutMs) + " ms");
    return ENatsWireResult::kTimeout;
  }
  Drop("the connection failed");
  return ENatsWireResult::kClosed;
}

ENatsWireResult CNatsWire::Publish(const std::string& strSubject, const char* pData, size_t cb) {
  try {
    // The refusal belongs to something written earlier; this message is not sent at all.
    if (TakeServerError()) return ENatsWireResult::kRefused;
    // Built whole before the lock is taken, so running out of memory leaves nothing half written.
    // Five bytes "hello" for subject a become "PUB a 5\r\nhello\r\n"; the 2 in the reserve is the
    // final CRLF.
    std::string msg = "PUB " + strSubject + " " + std::to_string(cb) + "\r\n";
    msg.reserve(msg.size() + cb + 2);
    msg.append(pData, cb);
    msg += "\r\n";
    GenLib::CMutexLock lock(m_writeMutex);
    return Write(msg);
  } catch (...) {  // bad_alloc, or length_error past what a string holds
    return ENatsWireResult::kNoMemory;
  }
}

ENatsWireResult CNatsWire::Subscribe(const std::string& strSubject, uint64_t* pnSid) {
  try {
    if (TakeServerError()) return ENatsWireResult::kRefused;
    GenLib::CMutexLock lock(m_writeMutex);
    uint64_t nSid;
    {
      GenLib::CMutexLock state(m_mutex);
      if (!m_bConnected) return ENatsWireResult::kClosed;
      nSid = m_nNextSid++;
      // Registered before SUB is written, since the reader may get the first message before Write
      // returns and Handle drops unknown ids. The handler can therefore see an id that Subscribe
      // has not yet returned.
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
  } catch (...) {
    return ENatsWireResult::kNoMemory;
  }
}

void CNatsWire::Unsubscribe(uint64_t nSid) {
  try {
    GenLib::CMutexLock lock(m_writeMutex);
    {
      GenLib::CMutexLock state(m_mutex);
      // Erased before UNSUB is sent, so messages still under way are dropped by Handle. An unknown
      // or already removed id sends nothing. A message whose id was looked up just before may
      // still be reaching the handler when this returns.
      if (m_mapSids.erase(nSid) == 0) return;
    }
    Write("UNSUB " + std::to_string(nSid) + "\r\n");
  } catch (...) {
  }
}

// Numbers its PING and waits until that many PONGs were counted: the third PING needs m_nPongs to
// reach 3. After a timeout the late PONG is still counted, so later calls keep their numbering.
ENatsWireResult CNatsWire::Flush(int nTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  if (TakeServerError()) return ENatsWireResult::kRefused;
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
  // SignalAll wakes every waiter for any PONG or loss, so the condition is tested again each time.
  while (m_nPongs < nTarget && m_bConnected && m_cv.WaitUntil(m_mutex, deadline)) {
  }
  // The count is looked at first: a PONG that came before the connection was lost still counts.
  if (m_nPongs < nTarget)
    return m_bConnected ? ENatsWireResult::kTimeout : ENatsWireResult::kClosed;
  // A -ERR before the PONG answers what was written before the PING.
  if (m_bServerError) {
    m_bServerError = false;
    return ENatsWireResult::kRefused;
  }
  return ENatsWireResult::kOk;
}

void CNatsWire::ReadLoop() {
  std::string strWhy;
  // An exception leaving a thread's function would end the process, so all of them, the handler's
  // included, end only the connection.
  try {
    strWhy = Serve();
  } catch (...) {
    strWhy = "out of memory";
  }
  Drop(strWhy);
}

std::string CNatsWire::Serve() {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    NatsOp op;
    std::string strWhy;
    // Parsing comes before reading, as the handshake may have left complete operations in the
    // parser.
    ENatsParse e = m_parser.Next(&op, &strWhy);
    if (e == ENatsParse::kError) return "protocol error: " + strWhy;
    if (e == ENatsParse::kOp) {
      if (!Handle(op, &strWhy)) return strWhy;
      continue;
    }
    int nGot = Recv(buf.data(), kReadChunk, -1);
    if (nGot == 0) return "the server closed the connection";
    if (nGot < 0) return m_bStop ? "closed" : "the connection failed";
    if (!m_parser.Feed(buf.data(), static_cast<size_t>(nGot))) return "out of memory";
  }
}

// One operation on the reader thread; false ends the connection.
bool CNatsWire::Handle(NatsOp& op, std::string* pstrWhy) {
  switch (op.eOp) {
    case ENatsOp::kMsg: {
      bool bLive;
      {
        GenLib::CMutexLock lock(m_mutex);
        bLive = m_mapSids.count(op.nSid) != 0;
      }
      // Called without m_mutex, so the handler may itself publish or subscribe. pData points into
      // the parser's buffers and holds until Serve calls the parser again.
      if (bLive) m_pHandler->OnMessage(op.nSid, op.pData, op.cbData);
      return true;
    }
    case ENatsOp::kPing: {
      GenLib::CMutexLock lock(m_writeMutex);
      ENatsWireResult r = Write("PONG\r\n");
      // If Write dropped the connection, its own reason was stored first and this one is not kept.
      if (r != ENatsWireResult::kOk) *pstrWhy = "no PONG could be sent";
      return r == ENatsWireResult::kOk;
    }
    case ENatsOp::kPong: {
      {
        GenLib::CMutexLock lock(m_mutex);
        // A surplus PONG would put the count ahead and let a later Flush succeed before its own
        // answer.
        if (m_nPongs >= m_nPingsSent) {
          *pstrWhy = "protocol error: a PONG without a PING";
          return false;
        }
        ++m_nPongs;
      }
      m_cv.SignalAll();
      return true;
    }
    case ENatsOp::kInfo:
      TakeInfo(op.strText, false);
      return true;
    case ENatsOp::kErr: {
      {
        GenLib::CMutexLock lock(m_mutex);
        // Set before the reader gets to a following PONG, so the Flush waiting for that PONG sees
        // the refusal. Several errors before the next call share this one flag.
        m_bServerError = true;
      }
      m_pHandler->OnServerError(op.strText);
      return true;
    }
    case ENatsOp::kOk:
      return true;
  }
  return true;
}

}  // namespace tavrovexac
