/*
 * Runs the loopback listener on Winsock: Listen must succeed before Accept, which waits with
 * select and gives the caller a connection to close, and Close releases the listener and the
 * network start.
 */
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "FakeServerNet.h"

namespace vexa_wire_test {

using tavrovexac::wire::kNoSocket;
using tavrovexac::wire::Socket;

bool CListener::Listen(int cbRecvBuffer) {
  if (!tavrovexac::wire::NetStart()) return false;
  m_bNet = true;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  if (cbRecvBuffer > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&cbRecvBuffer),
               sizeof cbRecvBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    return false;
  }
  m_socket = static_cast<Socket>(s);
  m_nPort = ntohs(addr.sin_port);
  return true;
}

Socket CListener::Accept(int nTimeoutMs) {
  SOCKET s = static_cast<SOCKET>(m_socket);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Whole seconds and the rest in microseconds: 2500 ms gives 2 and 500000.
  timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
  // Winsock ignores the first argument; a timeout and an error both end here.
  if (select(0, &set, nullptr, nullptr, &tv) <= 0) return kNoSocket;
  SOCKET c = accept(s, nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  u_long nOn = 1;
  // A connection left blocking would break the contract of Accept, so it is closed instead.
  if (ioctlsocket(c, FIONBIO, &nOn) != 0) {
    closesocket(c);
    return kNoSocket;
  }
  return static_cast<Socket>(c);
}

// Both members are reset, so the destructor can follow an explicit Close.
void CListener::Close() {
  if (m_socket != kNoSocket) closesocket(static_cast<SOCKET>(m_socket));
  m_socket = kNoSocket;
  if (m_bNet) tavrovexac::wire::NetStop();
  m_bNet = false;
}

// Binary mode keeps line ends untranslated.
bool MakePipe(int fds[2]) { return _pipe(fds, 64 * 1024, _O_BINARY) == 0; }

}  // namespace vexa_wire_test
