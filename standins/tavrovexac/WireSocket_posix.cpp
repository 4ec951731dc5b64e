/*
 * Moves bytes over TCP through non-blocking descriptors, so that waiting happens in poll, where a
 * limit applies, and not in connect, recv or send. ConnectTcp resolves the host and tries its
 * addresses through ConnectOne; the socket it returns then goes to RecvSome and SendAll. No state
 * is kept between calls: the caller owns the socket and ends it with CloseSocket.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "WireSocket.h"

namespace tavrovexac {
namespace wire {

namespace {

typedef std::chrono::steady_clock Clock;

// Waits for events on s; > 0 when they came, 0 on time-out, < 0 on error.
int WaitFor(Socket s, short events, int nTimeoutMs) {
  pollfd pfd{static_cast<int>(s), events, 0};
  int n;
  // A signal interrupts poll with EINTR, which says nothing about the socket, so the wait starts
  // again.
  do {
    n = poll(&pfd, 1, nTimeoutMs);
  } while (n < 0 && errno == EINTR);
  return n;
}

Socket ConnectOne(const addrinfo* pAddr, int nTimeoutMs) {
  int fd = socket(pAddr->ai_family, pAddr->ai_socktype | SOCK_CLOEXEC, pAddr->ai_protocol);
  if (fd < 0) return kNoSocket;
  int nFlags = fcntl(fd, F_GETFL);
  bool bOk = nFlags >= 0 && fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) == 0;
  // A non-blocking connect usually gives EINPROGRESS. POLLOUT then tells only that the attempt
  // ended; SO_ERROR tells whether it succeeded.
  if (bOk && connect(fd, pAddr->ai_addr, pAddr->ai_addrlen) != 0) {
    bOk = errno == EINPROGRESS && WaitFor(fd, POLLOUT, nTimeoutMs) > 0;
    int nErr = 0;
    socklen_t len = sizeof nErr;
    bOk = bOk && getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &len) == 0 && nErr == 0;
  }
  if (!bOk) {
    close(fd);
    return kNoSocket;
  }
  int nOne = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
  return fd;
}

}  // namespace

bool NetStart() { return true; }
void NetStop() {}

Socket ConnectTcp(const std::string& strHost, const std::string& strPort, int nTimeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  if (getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pList) != 0) return kNoSocket;
  // One limit for all the addresses: each attempt gets what is left of it.
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  Socket s = kNoSocket;
  for (addrinfo* p = pList; p != nullptr && s == kNoSocket; p = p->ai_next) {
    // With a limit of 2000 ms, an address that fails after 1500 leaves 500 for the next.
    s = ConnectOne(p, MsLeft(deadline));
    if (MsLeft(deadline) == 0) break;
  }
  freeaddrinfo(pList);
  return s;
}

int RecvSome(Socket s, char* pBuf, int cbBuf, int nTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  for (;;) {
    int nReady = WaitFor(s, POLLIN, nTimeoutMs < 0 ? -1 : MsLeft(deadline));
    if (nReady == 0) return -2;
    if (nReady < 0) return -1;
    ssize_t n = recv(static_cast<int>(s), pBuf, static_cast<size_t>(cbBuf), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    // After poll reports input, recv may still find none; these errors lead back to waiting for
    // the time left.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

ESend SendAll(Socket s, const char* p, size_t cb, int nTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (cb > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would by
    // default end the process.
    ssize_t n = send(static_cast<int>(s), p, cb, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      cb -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return ESend::kFailed;
    int nLeft = MsLeft(deadline);
    if (nLeft == 0) return ESend::kTimedOut;
    int nReady = WaitFor(s, POLLOUT, nLeft);
    if (nReady == 0) return ESend::kTimedOut;
    if (nReady < 0) return ESend::kFailed;
  }
  return ESend::kSent;
}

// The descriptor stays open, so its number cannot be reused while another thread is still leaving
// its wait.
void ShutdownSocket(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void CloseSocket(Socket s) { close(static_cast<int>(s)); }

}  // namespace wire
}  // namespace tavrovexac
