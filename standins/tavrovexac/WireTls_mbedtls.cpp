#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>

#include "NatsText.h"
#include "WireTls.h"
#include "genlib/Mutex.h"

namespace tavrovexac {
namespace wire {

namespace {

typedef std::chrono::steady_clock Clock;

const size_t kMaxWhy = 160;

// Printable ASCII only, cut short: the text may come from a certificate or
// a setting and goes to standard error.
std::string Printable(const std::string& str) { return PrintableText(str, kMaxWhy); }

std::string ErrorText(int nRet) {
  char sz[128] = {};
  mbedtls_strerror(nRet, sz, sizeof sz);
  return Printable(sz);
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseIpv4(const std::string& str, std::string* pstrBytes) {
  std::string bytes;
  size_t i = 0;
  for (int nPart = 0; nPart < 4; ++nPart) {
    if (nPart > 0 && (i >= str.size() || str[i++] != '.')) return false;
    int nValue = 0, nDigits = 0;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9' && nDigits < 4) {
      nValue = nValue * 10 + (str[i++] - '0');
      ++nDigits;
    }
    if (nDigits == 0 || nDigits > 3 || nValue > 255) return false;
    bytes += static_cast<char>(nValue);
  }
  if (i != str.size()) return false;
  *pstrBytes = bytes;
  return true;
}

// Groups of up to four hex digits split by ':', one "::" for a run of zero
// groups, an IPv4 literal as the last 32 bits.
bool ParseIpv6(const std::string& str, std::string* pstrBytes) {
  std::string head, tail;
  std::string* pCur = &head;
  bool bGap = false;
  size_t i = 0;
  if (str.compare(0, 2, "::") == 0) {
    bGap = true;
    pCur = &tail;
    i = 2;
  }
  while (i < str.size()) {
    size_t nEnd = str.find(':', i);
    std::string group = str.substr(i, nEnd == std::string::npos ? std::string::npos : nEnd - i);
    std::string v4;
    if (nEnd == std::string::npos && ParseIpv4(group, &v4)) {
      *pCur += v4;
      i = str.size();
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    int nValue = 0;
    for (char c : group) {
      if (Digit(c) < 0) return false;
      nValue = nValue * 16 + Digit(c);
    }
    *pCur += static_cast<char>(nValue >> 8);
    *pCur += static_cast<char>(nValue & 0xFF);
    if (nEnd == std::string::npos) {
      i = str.size();
    } else if (str.compare(nEnd, 2, "::") == 0) {
      if (bGap) return false;
      bGap = true;
      pCur = &tail;
      i = nEnd + 2;
    } else {
      i = nEnd + 1;
      if (i == str.size()) return false;  // a trailing ':'
    }
  }
  size_t cb = head.size() + tail.size();
  if (bGap ? cb > 14 : cb != 16) return false;
  *pstrBytes = head + std::string(16 - cb, '\0') + tail;
  return true;
}

}  // namespace

bool ParseIpLiteral(const std::string& strHost, std::string* pstrBytes) {
  return ParseIpv4(strHost, pstrBytes) ||
         (strHost.find(':') != std::string::npos && ParseIpv6(strHost, pstrBytes));
}

struct CTlsSession::State {
  State() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
  }
  ~State() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // mbed TLS's transport: sends go straight to the socket, within what is
  // left until the deadline of the send (or handshake) under way; receives
  // come from the bytes the receiving thread fetched, so that a receive
  // never waits on the network while it holds the lock.
  static int BioSend(void* pThis, const unsigned char* p, size_t cb) NO_THREAD_SAFETY_ANALYSIS {
    State* pState = static_cast<State*>(pThis);
    ESend e = wire::SendAll(pState->socket, reinterpret_cast<const char*>(p), cb,
                            MsLeft(pState->sendDeadline));
    if (e == ESend::kSent) return static_cast<int>(cb);
    if (e == ESend::kTimedOut) pState->bSendTimedOut = true;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
  static int BioRecv(void* pThis, unsigned char* p, size_t cb) NO_THREAD_SAFETY_ANALYSIS {
    State* pState = static_cast<State*>(pThis);
    size_t cbHave = pState->strFetched.size() - pState->nFetchedUsed;
    if (cbHave == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    if (cb > cbHave) cb = cbHave;
    memcpy(p, pState->strFetched.data() + pState->nFetchedUsed, cb);
    pState->nFetchedUsed += cb;
    if (pState->nFetchedUsed == pState->strFetched.size()) {
      pState->strFetched.clear();
      pState->nFetchedUsed = 0;
    }
    return static_cast<int>(cb);
  }
  // The server's own certificate (depth 0) must name the IP literal the
  // client connected to; mbed TLS checks DNS names only.
  static int Verify(void* pThis, mbedtls_x509_crt* pCrt, int nDepth, uint32_t* pnFlags) {
    State* pState = static_cast<State*>(pThis);
    if (nDepth != 0 || pState->strIpBytes.empty()) return 0;
    const unsigned char kIpTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    for (const mbedtls_x509_sequence* pName = &pCrt->subject_alt_names; pName != nullptr;
         pName = pName->next) {
      if (pName->buf.tag == kIpTag && pName->buf.len == pState->strIpBytes.size() &&
          memcmp(pName->buf.p, pState->strIpBytes.data(), pName->buf.len) == 0)
        return 0;
    }
    *pnFlags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
  }

  // Fetches more of the server's bytes within nTimeoutMs: as RecvSome.
  int Fetch(int nTimeoutMs) {
    char buf[16 * 1024];
    int nGot = wire::RecvSome(socket, buf, sizeof buf, nTimeoutMs);
    if (nGot > 0) {
      GenLib::CMutexLock lock(mutex);
      strFetched.append(buf, static_cast<size_t>(nGot));
    }
    return nGot;
  }

  Socket socket = kNoSocket;
  std::string strIpBytes;  // the host as an IP literal, or empty
  GenLib::CMutex mutex;    // the session: one step of mbed TLS at a time
  mbedtls_ssl_context ssl GUARDED_BY(mutex);
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  std::string strFetched GUARDED_BY(mutex);  // received, not yet taken by mbed TLS
  size_t nFetchedUsed GUARDED_BY(mutex) = 0;
  Clock::time_point sendDeadline GUARDED_BY(mutex);  // of the send under way
  bool bSendTimedOut GUARDED_BY(mutex) = false;      // BioSend ran out of time
};

CTlsSession::CTlsSession() = default;
CTlsSession::~CTlsSession() = default;

void CTlsSession::End() { m_spState.reset(); }

bool CTlsSession::Start(Socket s, const std::string& strHost, const std::string& strCaFile,
                        int nTimeoutMs, std::string* pstrWhy) {
  End();
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::unique_ptr<State> spState(new (std::nothrow) State());
  if (!spState) {
    *pstrWhy = "no memory for a TLS session";
    return false;
  }
  State& st = *spState;
  st.socket = s;
  if (!ParseIpLiteral(strHost, &st.strIpBytes)) st.strIpBytes.clear();
  int nRet = mbedtls_x509_crt_parse_file(&st.ca, strCaFile.c_str());
  if (nRet < 0 || st.ca.version == 0) {
    *pstrWhy = "no CA certificate in " + Printable(strCaFile) +
               (nRet < 0 ? " (" + ErrorText(nRet) + ")" : "");
    return false;
  }
  static const char kPersonal[] = "tavrovexac wire";
  nRet = mbedtls_ctr_drbg_seed(&st.drbg, mbedtls_entropy_func, &st.entropy,
                               reinterpret_cast<const unsigned char*>(kPersonal),
                               sizeof kPersonal - 1);
  if (nRet == 0)
    nRet = mbedtls_ssl_config_defaults(&st.conf, MBEDTLS_SSL_IS_CLIENT,
                                       MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (nRet != 0) {
    *pstrWhy = "TLS set-up failed: " + ErrorText(nRet);
    return false;
  }
  mbedtls_ssl_conf_min_version(&st.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_authmode(&st.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&st.conf, &st.ca, nullptr);
  mbedtls_ssl_conf_rng(&st.conf, mbedtls_ctr_drbg_random, &st.drbg);
  mbedtls_ssl_conf_verify(&st.conf, &State::Verify, &st);
  {
    GenLib::CMutexLock lock(st.mutex);
    st.sendDeadline = deadline;  // the handshake's sends too
    nRet = mbedtls_ssl_setup(&st.ssl, &st.conf);
    // A DNS name goes in the server name indication and is checked by mbed
    // TLS; an IP literal is neither (Verify checks it).
    if (nRet == 0 && st.strIpBytes.empty())
      nRet = mbedtls_ssl_set_hostname(&st.ssl, strHost.c_str());
    if (nRet == 0) mbedtls_ssl_set_bio(&st.ssl, &st, &State::BioSend, &State::BioRecv, nullptr);
  }
  if (nRet != 0) {
    *pstrWhy = "TLS set-up failed: " + ErrorText(nRet);
    return false;
  }
  for (;;) {
    uint32_t nFlags;
    bool bSendTimedOut;
    {
      GenLib::CMutexLock lock(st.mutex);
      nRet = mbedtls_ssl_handshake(&st.ssl);
      nFlags = mbedtls_ssl_get_verify_result(&st.ssl);
      bSendTimedOut = st.bSendTimedOut;
    }
    if (nRet == 0) break;
    // Looked at before every wait: a server that keeps sending does not
    // keep the handshake beyond its limit.
    if (bSendTimedOut || (nRet == MBEDTLS_ERR_SSL_WANT_READ && Clock::now() >= deadline)) {
      *pstrWhy = "the TLS handshake timed out";
      return false;
    }
    if (nRet != MBEDTLS_ERR_SSL_WANT_READ) {
      if (nRet != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || nFlags == 0) {
        *pstrWhy = "TLS handshake failed: " + ErrorText(nRet);
      } else if (nFlags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
        *pstrWhy = "the server's certificate is not signed by a CA of " + Printable(strCaFile);
      } else if (nFlags & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
        *pstrWhy = "the server's certificate is not for the host " + Printable(strHost);
      } else {
        char sz[256] = {};
        mbedtls_x509_crt_verify_info(sz, sizeof sz, "", nFlags);
        std::string strInfo = sz;
        *pstrWhy = "the server's certificate is rejected: " +
                   Printable(strInfo.substr(0, strInfo.find('\n')));
      }
      return false;
    }
    int nGot = st.Fetch(MsLeft(deadline));
    if (nGot == -2) {
      *pstrWhy = "the TLS handshake timed out";
      return false;
    }
    if (nGot <= 0) {
      *pstrWhy = "the server closed the connection during the TLS handshake";
      return false;
    }
  }
  m_spState = std::move(spState);
  return true;
}

int CTlsSession::RecvSome(char* pBuf, int cbBuf, int nTimeoutMs) {
  if (!m_spState || cbBuf <= 0) return -1;
  State& st = *m_spState;
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  bool bFetched = false;
  for (;;) {
    int nRet;
    {
      GenLib::CMutexLock lock(st.mutex);
      nRet = mbedtls_ssl_read(&st.ssl, reinterpret_cast<unsigned char*>(pBuf),
                              static_cast<size_t>(cbBuf));
    }
    if (nRet > 0) return nRet;
    if (nRet == 0 || nRet == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (nRet != MBEDTLS_ERR_SSL_WANT_READ) return -1;
    // Records without data (a flood of them) do not keep it beyond its limit.
    if (bFetched && nTimeoutMs >= 0 && Clock::now() >= deadline) return -2;
    int nGot = st.Fetch(nTimeoutMs < 0 ? -1 : MsLeft(deadline));
    if (nGot <= 0) return nGot;
    bFetched = true;
  }
}

// A record at a time (mbed TLS writes one per call), each under the lock
// with the one deadline, so that a receive can take its turn in between.
ESend CTlsSession::SendAll(const char* p, size_t cb, int nTimeoutMs) {
  if (!m_spState) return ESend::kFailed;
  State& st = *m_spState;
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (cb > 0) {
    GenLib::CMutexLock lock(st.mutex);
    st.sendDeadline = deadline;
    int nRet = mbedtls_ssl_write(&st.ssl, reinterpret_cast<const unsigned char*>(p), cb);
    if (nRet <= 0) return st.bSendTimedOut ? ESend::kTimedOut : ESend::kFailed;
    p += nRet;
    cb -= static_cast<size_t>(nRet);
  }
  return ESend::kSent;
}

}  // namespace wire
}  // namespace tavrovexac
