/*
 * Runs the loopback listener on POSIX sockets: Listen binds and records the port, Accept then
 * waits with poll and hands the connection to the caller, who must close it, and Close undoes
 * Listen.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeServerNet.h"

namespace vexa_wire_test {

using tavrovexac::wire::kNoSocket;
using tavrovexac::wire::Socket;

bool CListener::Listen(int cbRecvBuffer) {
  if (!tavrovexac::wire::NetStart()) return false;
  // Set before the socket exists, so that Close balances NetStart even when a later step here
  // fails.
  m_bNet = true;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set on the listener, so that the window offered at the handshake is
  // small from the start.
  if (cbRecvBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cbRecvBuffer, sizeof cbRecvBuffer);
  // Port 0 from the zeroed struct asks for a free port; getsockname then writes the chosen one
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return false;
  }
  m_socket = fd;
  m_nPort = ntohs(addr.sin_port);
  return true;
}

Socket CListener::Accept(int nTimeoutMs) {
  pollfd pfd{static_cast<int>(m_socket), POLLIN, 0};
  if (poll(&pfd, 1, nTimeoutMs) <= 0) return kNoSocket;
  // Linux does not pass the listener's flags on to accepted sockets.
  int fd = accept4(static_cast<int>(m_socket), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return fd < 0 ? kNoSocket : fd;
}

void CListener::Close() {
  if (m_socket != kNoSocket) close(static_cast<int>(m_socket));
  m_socket = kNoSocket;
  if (m_bNet) tavrovexac::wire::NetStop();
  m_bNet = false;
}

bool MakePipe(int fds[2]) { return pipe(fds) == 0; }

}  // namespace vexa_wire_test
