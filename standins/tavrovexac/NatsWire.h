// A small NATS client speaking the text protocol over one TCP connection:
// CONNECT, PUB, SUB, UNSUB, PING/PONG, and MSG arrivals on a reader thread
// of its own. It carries the NATS transport where the distribution's NATS C
// client is not available (the Windows build); TLS through WireTls.h (the
// upgrade in NatsWireTls.cpp); no credentials files and no reconnect: a lost
// server closes the connection for good.
//
// Every wait on the network has a time limit: the handshake (TLS's with
// it) keeps the limit Connect is given whatever the server sends, and every
// write (the reader's PONG included, over TLS too) fails after the same
// limit, which ends the connection (a server that stops reading). A server
// that breaks the protocol (NatsWireParser.h) ends it too; LostWhy says
// why. -ERR after the handshake is handed to the handler and fails the next
// Publish, Subscribe or Flush (kRefused), or the Flush whose PONG it comes
// before.
//
// Thread-safe. Arrivals are handed to the handler on the reader thread, in
// arrival order; after Close returns none is handed on. Close must not be
// called from the handler.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "NatsWireParser.h"
#include "WireSocket.h"
#include "WireTls.h"
#include "genlib/Mutex.h"

namespace tavrovexac {

class INatsWireHandler {
 public:
  virtual ~INatsWireHandler() = default;
  // One message of subscription nSid; pData lives for the call only.
  virtual void OnMessage(uint64_t nSid, const char* pData, size_t cb) = 0;
  // The text of a -ERR the server sent after the handshake, as it came.
  virtual void OnServerError(const std::string& strText) = 0;
};

// Where and how to connect.
struct NatsWireServer {
  std::string strHost;
  std::string strPort = "4222";
  std::string strUser, strPass, strToken;  // from the URL; never printed
  bool bTlsUrl = false;                    // a tls:// URL
  std::string strTlsCa;                    // CA certificates (PEM file) for TLS; empty: no TLS
};

// Parses "nats://[user[:pass]@|token@]host[:port]" (or tls://, which sets
// bTlsUrl); false for anything else.
bool ParseNatsWireUrl(const std::string& strUrl, NatsWireServer* pServer);

enum class ENatsWireResult {
  kOk,
  kNoServer,  // nobody answered, or the connection is gone
  kRefused,   // the server said -ERR
  kClosed,    // not connected (any more)
  kTimeout,   // the time limit passed
  kNoMemory,
  kProtocol,   // the server broke the protocol
  kTlsFailed,  // no TLS session as the settings ask for
};

class CNatsWire {
 public:
  explicit CNatsWire(INatsWireHandler* pHandler) : m_pHandler(pHandler) {}
  ~CNatsWire() { Close(); }
  CNatsWire(const CNatsWire&) = delete;
  CNatsWire& operator=(const CNatsWire&) = delete;

  // Tries the servers in order; kOk once one accepted the connection and
  // answered the handshake within nTimeoutMs, which is then the limit of
  // every write too. Otherwise *pstrWhy says why the last server failed
  // (for kRefused: the server's -ERR text as it came). With strTlsCa set
  // the connection goes over TLS after the server's INFO (which must offer
  // it), the TLS handshake within the same limit; kTlsFailed when that
  // fails, or when a server requires TLS of a server entry without strTlsCa.
  ENatsWireResult Connect(const std::vector<NatsWireServer>& vecServers, const std::string& strName,
                          int nTimeoutMs, std::string* pstrWhy);
  void Close();

  bool IsConnected();
  // Why the connection ended (empty while it is up, or after Close alone).
  std::string LostWhy();
  // The server's maximum payload in bytes (from its INFO), 0 when unknown.
  int64_t MaxPayload();

  ENatsWireResult Publish(const std::string& strSubject, const char* pData, size_t cb);
  // A new subscription's id in *pnSid.
  ENatsWireResult Subscribe(const std::string& strSubject, uint64_t* pnSid);
  void Unsubscribe(uint64_t nSid);
  // A PING answered by its own PONG: everything written before has reached
  // the server, and it objected to none of it.
  ENatsWireResult Flush(int nTimeoutMs);

 private:
  typedef std::chrono::steady_clock Clock;

  // The steps of Handshake, in order; StartTls comes between the first two.
  ENatsWireResult ReadInfo(Clock::time_point deadline, std::string* pstrInfo, std::string* pstrWhy);
  // The maximum payload an INFO names, for the parser and MaxPayload.
  void TakeInfo(const std::string& strInfo, bool bFirst);
  ENatsWireResult SendConnect(const NatsWireServer& server, const std::string& strName,
                              Clock::time_point deadline, std::string* pstrWhy);
  ENatsWireResult AwaitPong(Clock::time_point deadline, std::string* pstrWhy);
  ENatsWireResult Handshake(const NatsWireServer& server, const std::string& strName,
                            Clock::time_point deadline, std::string* pstrWhy);
  // The next operation from the server before the deadline (Connect's).
  ENatsWireResult NextOp(NatsOp* pOp, Clock::time_point deadline, std::string* pstrWhy);

  // The reader thread; Serve returns why the connection ended.
  void ReadLoop();
  std::string Serve();
  bool Handle(NatsOp& op, std::string* pstrWhy);
  // The connection's bytes (through the TLS session once it is active),
  // waiting until data comes or Close asks to stop (nTimeoutMs -1) or
  // nTimeoutMs passed; and its writes, within nTimeoutMs.
  int Recv(char* pBuf, int cbBuf, int nTimeoutMs);
  wire::ESend Send(const std::string& str, int nTimeoutMs);

  // Marks the connection lost for strWhy (the first reason is kept) and
  // ends it, so that the reader and every writer stop at once.
  void Drop(const std::string& strWhy);
  ENatsWireResult Write(const std::string& str) REQUIRES(m_writeMutex);
  // Takes the -ERR text that waits to fail a call, if there is one.
  bool TakeServerError();
  // TLS (NatsWireTls.cpp): the upgrade after the INFO text strInfo, within
  // what is left of the handshake's limit.
  ENatsWireResult StartTls(const NatsWireServer& server, const std::string& strInfo, int nTimeoutMs,
                           std::string* pstrWhy);

  INatsWireHandler* m_pHandler;
  // Set by Connect before the reader starts and before a writer can reach
  // it; cleared by Close under m_writeMutex once the reader has ended. The
  // reader reads it without a lock, writers under m_writeMutex.
  wire::Socket m_socket = wire::kNoSocket;
  wire::CTlsSession m_tls;  // over m_socket once started; as m_socket
  bool m_bNet = false;
  int m_nTimeoutMs = 2000;           // set by Connect before the reader starts
  std::atomic<bool> m_bStop{false};  // Close asks the reader to end
  std::thread m_reader;
  CNatsWireParser m_parser;  // the reader thread's (and Connect's)

  GenLib::CMutex m_writeMutex;  // one writer at a time on the socket

  GenLib::CMutex m_mutex;  // the state below
  GenLib::CCondVar m_cv;
  bool m_bConnected GUARDED_BY(m_mutex) = false;
  std::string m_strLostWhy GUARDED_BY(m_mutex);
  bool m_bServerError GUARDED_BY(m_mutex) = false;  // a -ERR no call has failed for yet
  int64_t m_nMaxPayload GUARDED_BY(m_mutex) = 0;
  uint64_t m_nNextSid GUARDED_BY(m_mutex) = 1;
  std::map<uint64_t, bool> m_mapSids GUARDED_BY(m_mutex);  // live subscriptions
  uint64_t m_nPingsSent GUARDED_BY(m_mutex) = 0;
  uint64_t m_nPongs GUARDED_BY(m_mutex) = 0;
};

}  // namespace tavrovexac
