/*
 * Cuts the server's byte stream into NATS operations, whatever the sizes of the pieces it arrives
 * in. Feed stores bytes and Next takes out one operation per call, returning kMore until a whole
 * one is there. Lines collect in m_strIn, where m_nPos marks what is consumed; a MSG payload that
 * is not complete yet moves to m_strPayload while its parsed line waits in m_pending. The data
 * pointer of a message leads into one of these buffers, so it must be used before the next Feed,
 * Next or Reset. The first error sticks until Reset.
 */
#include "NatsWireParser.h"

#include <string.h>

#include <vector>

#include "NatsText.h"

namespace tavrovexac {

namespace {

// How much of a server's line goes into an error text.
const size_t kQuoteMax = 80;
// A payload buffer larger than this is given back after its message.
const size_t kKeepPayload = 1u << 20;

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// Runs of blanks and tabs count as one separator, so "MSG  a 7 5" gives four words and no empty
// one.
std::vector<std::string> Words(const std::string& strLine) {
  std::vector<std::string> vec;
  size_t i = 0;
  while (i < strLine.size()) {
    while (i < strLine.size() && IsSeparator(strLine[i])) ++i;
    size_t j = i;
    while (j < strLine.size() && !IsSeparator(strLine[j])) ++j;
    if (j > i) vec.push_back(strLine.substr(i, j - i));
    i = j;
  }
  return vec;
}

// Ignores the case of the server's word only; pszVerb has to be given in capitals.
bool SameVerb(const std::string& strWord, const char* pszVerb) {
  size_t n = strlen(pszVerb);
  if (strWord.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = strWord[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != pszVerb[i]) return false;
  }
  return true;
}

// The line after its verb and the separators behind it.
std::string RestAfterVerb(const std::string& strLine) {
  size_t i = 0;
  while (i < strLine.size() && !IsSeparator(strLine[i])) ++i;
  while (i < strLine.size() && IsSeparator(strLine[i])) ++i;
  // Blanks inside and at the end of the text are kept, unlike in Words.
  return strLine.substr(i);
}

// Plain decimal digits (no sign, no blank, nothing after them) of a value
// not above nMax.
bool Decimal(const std::string& str, uint64_t nMax, uint64_t* pn) {
  // 20 digits are the length of the largest uint64_t, 18446744073709551615; leading zeros count
  // towards them.
  if (str.empty() || str.size() > 20) return false;
  uint64_t n = 0;
  for (char c : str) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the result would wrap unnoticed. With n at 1844674407370955161
    // a final 5 just fits, while for a 6 the quotient is one lower and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (n > nMax) return false;
  *pn = n;
  return true;
}

std::string Quote(const std::string& str) { return "\"" + PrintableText(str, kQuoteMax) + "\""; }

}  // namespace

// Zero, a negative value or one above the cap all select the cap, so a server cannot raise the
// limit beyond it.
void CNatsWireParser::SetMaxPayload(int64_t cbMax) {
  m_cbMax = cbMax <= 0 || static_cast<uint64_t>(cbMax) > kNatsWireMaxPayloadCap
                ? kNatsWireMaxPayloadCap
                : static_cast<size_t>(cbMax);
}

void CNatsWireParser::Reset() {
  // Swapping with an empty string gives the memory back. The maximum payload is not reset here;
  // SetMaxPayload has to renew it.
  std::string().swap(m_strIn);
  std::string().swap(m_strPayload);
  m_nPos = m_nScan = m_cbWant = 0;
  m_bInPayload = false;
  m_pending = NatsOp();
  m_strError.clear();
}

// Bytes an unfinished payload still lacks go straight to m_strPayload, the rest to m_strIn. If 12
// are wanted and 8 are there, a piece of 10 is split into 4 and 6. False means out of memory,
// after which the stream has a gap and the connection has to end.
bool CNatsWireParser::Feed(const char* p, size_t cb) {
  try {
    if (m_bInPayload && m_strPayload.size() < m_cbWant) {
      size_t n = m_cbWant - m_strPayload.size();
      if (n > cb) n = cb;
      m_strPayload.append(p, n);
      p += n;
      cb -= n;
    }
    if (cb == 0) return true;
    // What was parsed goes before more comes; what is left is a part of
    // one line at most, unless Next has not been called in between.
    if (m_nPos > 0) {
      m_strIn.erase(0, m_nPos);
      // m_nScan is never below m_nPos, so this cannot wrap.
      m_nScan -= m_nPos;
      m_nPos = 0;
    }
    m_strIn.append(p, cb);
    return true;
  } catch (...) {
    return false;
  }
}

ENatsParse CNatsWireParser::Fail(const std::string& strWhy, std::string* pstrWhy) {
  try {
    if (m_strError.empty()) m_strError = strWhy;
    *pstrWhy = m_strError;
  } catch (...) {
    pstrWhy->clear();
    // Any text keeps the parser in its failed state, which is recognised by m_strError not being
    // empty.
    if (m_strError.empty()) m_strError = "?";
  }
  return ENatsParse::kError;
}

ENatsParse CNatsWireParser::Next(NatsOp* pOp, std::string* pstrWhy) {
  if (!m_strError.empty()) return Fail(m_strError, pstrWhy);
  try {
    if (m_bInPayload) {
      if (m_strPayload.size() < m_cbWant) return ENatsParse::kMore;
      // m_cbWant includes the CRLF, so it is at least 2 and the subtraction holds even for an
      // empty payload.
      if (m_strPayload.compare(m_cbWant - 2, 2, "\r\n") != 0)
        return Fail("a MSG payload not followed by CRLF", pstrWhy);
      m_bInPayload = false;
      *pOp = std::move(m_pending);
      pOp->pData = m_strPayload.data();
      pOp->cbData = m_cbWant - 2;
      return ENatsParse::kOp;
    }
    size_t n = m_strIn.find("\r\n", m_nScan);
    if (n == std::string::npos) {
      // Bounds the memory an endless line can take; the same test below covers a long line that
      // arrived complete.
      if (m_strIn.size() - m_nPos > kNatsWireMaxLine)
        return Fail("a line longer than " + std::to_string(kNatsWireMaxLine) + " bytes", pstrWhy);
      // The next search starts at the last byte, which may be a '\r' whose '\n' is still to come,
      // and skips the others. After "PING\r" it starts at 4, where the CRLF is then found.
      m_nScan = m_strIn.size() > m_nPos ? m_strIn.size() - 1 : m_nPos;
      return ENatsParse::kMore;
    }
    if (n - m_nPos > kNatsWireMaxLine)
      return Fail("a line longer than " + std::to_string(kNatsWireMaxLine) + " bytes", pstrWhy);
    std::string line = m_strIn.substr(m_nPos, n - m_nPos);
    m_nPos = m_nScan = n + 2;
    size_t cbPayload = 0;
    NatsOp op;
    ENatsParse e = ParseLine(line, &op, &cbPayload, pstrWhy);
    // Errors and operations without a payload are finished here; only a MSG goes on.
    if (e != ENatsParse::kOp || op.eOp != ENatsOp::kMsg) {
      if (e == ENatsParse::kOp) *pOp = std::move(op);
      return e;
    }
    size_t cbWant = cbPayload + 2;
    if (m_strIn.size() - m_nPos >= cbWant) {
      // All of it is here: handed on where it lies.
      if (m_strIn.compare(m_nPos + cbPayload, 2, "\r\n") != 0)
        return Fail("a MSG payload not followed by CRLF", pstrWhy);
      *pOp = std::move(op);
      // Nothing is copied: for "MSG a 7 5\r\nhello\r\n" pData points at "hello" within m_strIn,
      // and cbWant is 7. The bytes are only removed by a later Feed.
      pOp->pData = m_strIn.data() + m_nPos;
      pOp->cbData = cbPayload;
      m_nPos = m_nScan = m_nPos + cbWant;
      return ENatsParse::kOp;
    }
    // The size was checked against the maximum: only now is room made.
    if (m_strPayload.capacity() > kKeepPayload && cbWant <= kKeepPayload)
      std::string().swap(m_strPayload);
    m_strPayload.clear();
    m_strPayload.reserve(cbWant);
    // Takes over the part that has arrived, which can already include the '\r' behind the payload.
    // Fewer than cbWant bytes were left, so all of m_strIn is used up.
    m_strPayload.append(m_strIn, m_nPos, std::string::npos);
    m_nPos = m_nScan = m_strIn.size();
    m_pending = std::move(op);
    m_cbWant = cbWant;
    m_bInPayload = true;
    return ENatsParse::kMore;
  } catch (...) {
    // The state may be half changed at this point, so the parser stays failed instead of trying
    // again.
    return Fail("out of memory", pstrWhy);
  }
}

// Returns kOp or kError, never kMore, as the line is complete. For a MSG it gives only the
// payload's size; Next fetches the bytes.
ENatsParse CNatsWireParser::ParseLine(const std::string& strLine, NatsOp* pOp, size_t* pcbPayload,
                                      std::string* pstrWhy) {
  std::vector<std::string> words = Words(strLine);
  if (strLine.empty() || IsSeparator(strLine[0]) || words.empty())
    return Fail("a line without a verb: " + Quote(strLine), pstrWhy);
  const std::string& verb = words[0];
  if (SameVerb(verb, "PING") || SameVerb(verb, "PONG") || SameVerb(verb, "+OK")) {
    // These verbs stand alone; an extra word is an error.
    if (words.size() != 1) return Fail("a line of unknown form: " + Quote(strLine), pstrWhy);
    pOp->eOp = SameVerb(verb, "PING")   ? ENatsOp::kPing
               : SameVerb(verb, "PONG") ? ENatsOp::kPong
                                        : ENatsOp::kOk;
    return ENatsParse::kOp;
  }
  if (SameVerb(verb, "INFO") || SameVerb(verb, "-ERR")) {
    pOp->eOp = SameVerb(verb, "INFO") ? ENatsOp::kInfo : ENatsOp::kErr;
    pOp->strText = RestAfterVerb(strLine);
    if (pOp->eOp == ENatsOp::kInfo) {
      // Only the opening brace is checked; the JSON itself is not parsed.
      if (pOp->strText.empty() || pOp->strText[0] != '{')
        return Fail("an INFO line without JSON: " + Quote(strLine), pstrWhy);
    }
    return ENatsParse::kOp;
  }
  // Ends the stream rather than skipping the line, since the payload behind it would be read as
  // further lines.
  if (SameVerb(verb, "HMSG"))
    return Fail("a message with headers (HMSG), which this client does not take: " + Quote(strLine),
                pstrWhy);
  if (!SameVerb(verb, "MSG")) return Fail("an unknown verb: " + Quote(strLine), pstrWhy);
  // MSG <subject> <sid> [reply-to] <size>
  if (words.size() != 4 && words.size() != 5)
    return Fail("a MSG line of unknown form: " + Quote(strLine), pstrWhy);
  uint64_t nSid = 0, cb = 0;
  if (!Decimal(words[2], UINT64_MAX, &nSid))
    return Fail("a MSG line whose subscription id is not a decimal number: " + Quote(strLine),
                pstrWhy);
  // The size is the last word whether or not a reply subject stands before it.
  if (!Decimal(words.back(), UINT64_MAX, &cb))
    return Fail("a MSG line whose size is not a decimal number: " + Quote(strLine), pstrWhy);
  // Checked before any room is made and before the value is narrowed to size_t, which may be
  // smaller than 64 bits.
  if (cb > m_cbMax)
    return Fail("a MSG of " + std::to_string(cb) + " bytes, more than the maximum payload of " +
                    std::to_string(m_cbMax),
                pstrWhy);
  pOp->eOp = ENatsOp::kMsg;
  pOp->strSubject = words[1];
  if (words.size() == 5) pOp->strReply = words[3];
  pOp->nSid = nSid;
  *pcbPayload = static_cast<size_t>(cb);
  return ENatsParse::kOp;
}

// Searches the text for the first such key instead of parsing the JSON. "max_payload": 1048576
// gives 1048576; a missing key, a negative number or a quoted one gives 0, which callers take as
// no limit named.
int64_t NatsMaxPayloadOf(const std::string& strInfo) {
  const std::string kKey = "\"max_payload\"";
  size_t n = strInfo.find(kKey);
  if (n == std::string::npos) return 0;
  n += kKey.size();
  while (n < strInfo.size() && IsSeparator(strInfo[n])) ++n;
  if (n >= strInfo.size() || strInfo[n] != ':') return 0;
  ++n;
  while (n < strInfo.size() && IsSeparator(strInfo[n])) ++n;
  size_t nEnd = n;
  while (nEnd < strInfo.size() && strInfo[nEnd] >= '0' && strInfo[nEnd] <= '9') ++nEnd;
  uint64_t v = 0;
  // The bound INT64_MAX lets the value fit the signed result.
  if (!Decimal(strInfo.substr(n, nEnd - n), INT64_MAX, &v)) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace tavrovexac
