// The server's side of the NATS text protocol, parsed from bytes in the
// pieces they arrive in. Pure: no sockets, no threads, no clock.
//
// Strict, since a server that breaks the protocol could otherwise make the
// client read a payload as protocol (and take forged messages from it) or
// reserve more memory than a 32-bit process holds:
// - Verbs are INFO, MSG, PING, PONG, +OK and -ERR, in any case, followed by
//   a space or a tab (or the end of the line for PING, PONG and +OK);
//   fields are separated by runs of spaces and tabs. Anything else, HMSG
//   included (this client offers no headers, so a server must not send
//   them), is a protocol error.
// - Sizes and subscription ids are plain decimal digits; a size above the
//   maximum payload (the server's, never above kNatsWireMaxPayloadCap) is a
//   protocol error before any memory is set aside for it.
// - A line longer than kNatsWireMaxLine, or a payload not followed by CRLF,
//   is a protocol error.
// After a protocol error the stream cannot be trusted: the caller drops the
// connection. No exception leaves the parser; allocation failure is a
// protocol error of its own ("out of memory").
//
// Use from one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tavrovexac {

// The largest payload taken whatever the server announces: a 32-bit
// process holds one of this size, its wide copy and the text it becomes.
const size_t kNatsWireMaxPayloadCap = 64u << 20;
// The longest protocol line (INFO, MSG, -ERR); payloads are not lines.
const size_t kNatsWireMaxLine = 64 * 1024;

enum class ENatsOp { kInfo, kMsg, kPing, kPong, kOk, kErr };

struct NatsOp {
  ENatsOp eOp = ENatsOp::kOk;
  std::string strText;               // kInfo: the JSON; kErr: the server's text, as sent
  std::string strSubject, strReply;  // kMsg
  uint64_t nSid = 0;                 // kMsg
  // kMsg: the payload, valid until the next call of Feed or Next.
  const char* pData = nullptr;
  size_t cbData = 0;
};

enum class ENatsParse { kOp, kMore, kError };

class CNatsWireParser {
 public:
  // The server's max_payload; 0 (unknown) or more than the cap gives the cap.
  void SetMaxPayload(int64_t cbMax);
  size_t MaxPayload() const { return m_cbMax; }

  // Takes the next bytes of the stream; false when they could not be kept
  // (out of memory), which the caller treats as a protocol error.
  bool Feed(const char* p, size_t cb);
  // kOp: *pOp holds the next operation. kMore: Feed more bytes first.
  // kError: *pstrWhy says what broke the protocol (printable ASCII); every
  // later call gives kError too.
  ENatsParse Next(NatsOp* pOp, std::string* pstrWhy);

  // Whether bytes were fed that no operation has taken yet (a connection
  // upgraded to TLS must have none: they came before the handshake).
  bool HasInput() const { return m_bInPayload || m_nPos < m_strIn.size(); }

  // Drops all input and any error (a new connection).
  void Reset();

 private:
  ENatsParse Fail(const std::string& strWhy, std::string* pstrWhy);
  ENatsParse ParseLine(const std::string& strLine, NatsOp* pOp, size_t* pcbPayload,
                       std::string* pstrWhy);

  size_t m_cbMax = kNatsWireMaxPayloadCap;
  std::string m_strIn;  // unparsed input from m_nPos on
  size_t m_nPos = 0;
  size_t m_nScan = 0;  // where to look for the next CRLF
  // A MSG whose payload (and CRLF) is still coming, m_cbWant bytes of it.
  bool m_bInPayload = false;
  NatsOp m_pending;
  size_t m_cbWant = 0;
  std::string m_strPayload;
  std::string m_strError;  // set once the stream broke the protocol
};

// The value of "max_payload" in an INFO JSON text, 0 when absent or not a
// plain positive number.
int64_t NatsMaxPayloadOf(const std::string& strInfo);

}  // namespace tavrovexac
