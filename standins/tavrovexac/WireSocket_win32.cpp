/*
 * Opens TCP connections over Winsock and moves bytes through them under time limits. ConnectTcp
 * resolves the host and tries its addresses in turn, and ConnectOne leaves the socket
 * non-blocking, which RecvSome and SendAll rely on: a call that cannot proceed fails at once, and
 * WaitFor does the waiting. NetStart has to succeed before the other calls, with one NetStop for
 * each success; the mutex guards their shared count.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "WireSocket.h"
#include "genlib/Mutex.h"

namespace tavrovexac {
namespace wire {

namespace {

typedef std::chrono::steady_clock Clock;

GenLib::CMutex s_mutex;
int s_nUsers GUARDED_BY(s_mutex) = 0;

// Waits until s is readable (bWrite false) or writable, connected
// included (true); > 0 when it is, 0 on time-out, < 0 on an error or a
// failed connect.
int WaitFor(SOCKET s, bool bWrite, int nTimeoutMs) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_SET(s, &set);
  FD_ZERO(&failed);
  // Winsock reports a failed non-blocking connect in the except set, not as writable; without this
  // set a refused connect would look like a time-out.
  FD_SET(s, &failed);
  // 1500 ms becomes 1 s and 500000 us. A negative time never uses tv: select then gets a null
  // pointer and waits without limit.
  timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
  int n = select(0, bWrite ? nullptr : &set, bWrite ? &set : nullptr, &failed,
                 nTimeoutMs >= 0 ? &tv : nullptr);
  if (n > 0 && FD_ISSET(s, &failed)) return -1;
  return n == SOCKET_ERROR ? -1 : n;
}

Socket ConnectOne(const addrinfo* pAddr, int nTimeoutMs) {
  SOCKET s = socket(pAddr->ai_family, pAddr->ai_socktype, pAddr->ai_protocol);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long nOn = 1;
  bool bOk = ioctlsocket(s, FIONBIO, &nOn) == 0;
  if (bOk && connect(s, pAddr->ai_addr, static_cast<int>(pAddr->ai_addrlen)) != 0)
    bOk = WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(s, true, nTimeoutMs) > 0;
  if (!bOk) {
    closesocket(s);
    return kNoSocket;
  }
  BOOL bOne = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOne), sizeof bOne);
  return static_cast<Socket>(s);
}

}  // namespace

bool NetStart() {
  GenLib::CMutexLock lock(s_mutex);
  // Only the first user starts Winsock; a failed start leaves the count at 0, so the next call
  // tries again.
  if (s_nUsers == 0) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  }
  ++s_nUsers;
  return true;
}

void NetStop() {
  GenLib::CMutexLock lock(s_mutex);
  if (s_nUsers > 0 && --s_nUsers == 0) WSACleanup();
}

Socket ConnectTcp(const std::string& strHost, const std::string& strPort, int nTimeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* pList = nullptr;
  if (getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pList) != 0) return kNoSocket;
  // One limit for all the addresses: each attempt gets what is left of it.
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  Socket s = kNoSocket;
  for (addrinfo* p = pList; p != nullptr && s == kNoSocket; p = p->ai_next) {
    s = ConnectOne(p, MsLeft(deadline));
    // A socket connected just as the time ran out is still returned, since s is already set.
    if (MsLeft(deadline) == 0) break;
  }
  freeaddrinfo(pList);
  return s;
}

int RecvSome(Socket s, char* pBuf, int cbBuf, int nTimeoutMs) {
  SOCKET so = static_cast<SOCKET>(s);
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  for (;;) {
    int nReady = WaitFor(so, false, nTimeoutMs < 0 ? -1 : MsLeft(deadline));
    if (nReady == 0) return -2;
    if (nReady < 0) return -1;
    int n = recv(so, pBuf, cbBuf, 0);
    if (n != SOCKET_ERROR) return n;
    // select can report readiness that recv no longer finds, so this waits again for the time
    // left.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  }
}

ESend SendAll(Socket s, const char* p, size_t cb, int nTimeoutMs) {
  SOCKET so = static_cast<SOCKET>(s);
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (cb > 0) {
    // send takes an int length, so 3 GiB goes out in at least three calls.
    int nChunk = cb > 0x40000000u ? 0x40000000 : static_cast<int>(cb);
    int n = send(so, p, nChunk, 0);
    if (n > 0) {
      p += n;
      cb -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return ESend::kFailed;
    int nLeft = MsLeft(deadline);
    // Part of the data may already be sent here, so the caller cannot simply repeat the call.
    if (nLeft == 0) return ESend::kTimedOut;
    int nReady = WaitFor(so, true, nLeft);
    if (nReady == 0) return ESend::kTimedOut;
    if (nReady < 0) return ESend::kFailed;
  }
  return ESend::kSent;
}

void ShutdownSocket(Socket s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void CloseSocket(Socket s) { closesocket(static_cast<SOCKET>(s)); }

}  // namespace wire
}  // namespace tavrovexac
