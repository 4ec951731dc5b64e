// The platform's part of the tests' fake NATS server, one file per
// platform (FakeServerNet_posix.cpp, FakeServerNet_win32.cpp): a TCP
// listener on 127.0.0.1 whose connections are sockets of the wire client's
// own layer (WireSocket.h: non-blocking, used with RecvSome and SendAll),
// and a pipe for capturing standard error.
#pragma once

#include <stdint.h>

#include "WireSocket.h"

namespace vexa_wire_test {

class CListener {
 public:
  CListener() = default;
  ~CListener() { Close(); }
  CListener(const CListener&) = delete;
  CListener& operator=(const CListener&) = delete;

  // Listens on a free port of 127.0.0.1. A connection takes at most
  // cbRecvBuffer bytes into its receive buffer (0: the system's size), so
  // that a client's writes soon fill it when the server stops reading.
  bool Listen(int cbRecvBuffer);
  int Port() const { return m_nPort; }
  // The next connection within nTimeoutMs, or kNoSocket.
  tavrovexac::wire::Socket Accept(int nTimeoutMs);
  void Close();

 private:
  tavrovexac::wire::Socket m_socket = tavrovexac::wire::kNoSocket;
  int m_nPort = 0;
  bool m_bNet = false;
};

// A pipe of the C run time's file descriptors: fds[0] to read, fds[1] to
// write; false when none could be made.
bool MakePipe(int fds[2]);

}  // namespace vexa_wire_test
