// A small NATS client speaking the text protocol over one TCP connection:
// CONNECT, PUB, SUB, UNSUB, PING/PONG, and MSG arrivals on a reader thread
// of its own. It carries the NATS transport where the distribution's NATS C
// client is not available (the Windows build); TLS through WireTls.h (the
// upgrade in NatsWireTls.cpp); no credentials files and no reconnect: a lost
// server closes the connection for good.
//
// Thread-safe. Arrivals are handed to the handler on the reader thread, in
// arrival order; after Close returns none is handed on. Close must not be
// called from the handler.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "WireSocket.h"
#include "WireTls.h"
#include "genlib/Mutex.h"

namespace tavrovexac {

class INatsWireHandler {
 public:
  virtual ~INatsWireHandler() = default;
  // One message of subscription nSid; pData lives for the call only.
  virtual void OnMessage(uint64_t nSid, const char* pData, size_t cb) = 0;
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

enum class ENatsWireResult { kOk, kNoServer, kRefused, kClosed, kTimeout, kNoMemory, kTlsFailed };

class CNatsWire {
 public:
  explicit CNatsWire(INatsWireHandler* pHandler) : m_pHandler(pHandler) {}
  ~CNatsWire() { Close(); }
  CNatsWire(const CNatsWire&) = delete;
  CNatsWire& operator=(const CNatsWire&) = delete;

  // Tries the servers in order; kOk once one answered the handshake.
  // kRefused when a server said -ERR (authorization, ...); *pstrWhy then
  // holds its text. With strTlsCa set the connection goes over TLS after
  // the server's INFO (which must offer it); kTlsFailed when that fails,
  // or when a server requires TLS of a server entry without strTlsCa,
  // *pstrWhy then says why.
  ENatsWireResult Connect(const std::vector<NatsWireServer>& vecServers, const std::string& strName,
                          int nTimeoutMs, std::string* pstrWhy);
  void Close();

  bool IsConnected();
  // The server's maximum payload in bytes (from its INFO), 0 when unknown.
  int64_t MaxPayload();

  ENatsWireResult Publish(const std::string& strSubject, const char* pData, size_t cb);
  // A new subscription's id in *pnSid.
  ENatsWireResult Subscribe(const std::string& strSubject, uint64_t* pnSid);
  void Unsubscribe(uint64_t nSid);
  // A PING answered by its PONG: everything written before has reached
  // the server.
  ENatsWireResult Flush(int nTimeoutMs);

 private:
  ENatsWireResult Handshake(const NatsWireServer& server, const std::string& strName,
                            int nTimeoutMs, std::string* pstrWhy);
  // nTimeoutMs -1: until data comes or Close asks the reader to end.
  bool ReadLine(std::string* pstrLine, int nTimeoutMs);
  int Recv(char* pBuf, int cbBuf, int nTimeoutMs);
  bool ReadBytes(size_t cb, std::string* pstrOut);
  void ReadLoop();
  void Lost();
  ENatsWireResult Write(const std::string& str) REQUIRES(m_writeMutex);
  // TLS (NatsWireTls.cpp): the upgrade after the INFO line strInfo, and the
  // socket's receive and send through the session once it is active.
  ENatsWireResult StartTls(const NatsWireServer& server, const std::string& strInfo, int nTimeoutMs,
                           std::string* pstrWhy);
  int RecvSome(char* pBuf, int cbBuf, int nTimeoutMs);
  bool SendAll(const char* p, size_t cb);

  INatsWireHandler* m_pHandler;
  // Set by Connect before the reader starts and before a writer can reach
  // it; cleared by Close under m_writeMutex once the reader has ended. The
  // reader reads it without a lock, writers under m_writeMutex.
  wire::Socket m_socket = wire::kNoSocket;
  wire::CTlsSession m_tls;  // over m_socket once started; as m_socket
  bool m_bNet = false;
  std::atomic<bool> m_bStop{false};  // Close asks the reader to end
  std::thread m_reader;
  std::string m_strIn;  // reader thread's (and Connect's) unparsed input

  GenLib::CMutex m_writeMutex;  // one writer at a time on the socket

  GenLib::CMutex m_mutex;  // the state below
  GenLib::CCondVar m_cv;
  bool m_bConnected GUARDED_BY(m_mutex) = false;
  int64_t m_nMaxPayload GUARDED_BY(m_mutex) = 0;
  uint64_t m_nNextSid GUARDED_BY(m_mutex) = 1;
  std::map<uint64_t, bool> m_mapSids GUARDED_BY(m_mutex);  // live subscriptions
  uint64_t m_nPingsSent GUARDED_BY(m_mutex) = 0;
  uint64_t m_nPongs GUARDED_BY(m_mutex) = 0;
};

}  // namespace tavrovexac
