// The few socket calls of the NATS wire client, one file per platform
// (WireSocket_posix.cpp, WireSocket_win32.cpp). Blocking TCP sockets; every
// call reports failure through its result, never by a signal or exception.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tavrovexac {
namespace wire {

typedef intptr_t Socket;
const Socket kNoSocket = -1;

// The socket library of the process, counted (Winsock needs a start).
bool NetStart();
void NetStop();

// A connected socket to host:port within nTimeoutMs, or kNoSocket; every
// address the host resolves to is tried in turn.
Socket ConnectTcp(const std::string& strHost, const std::string& strPort, int nTimeoutMs);

// Received bytes (> 0), 0 when the peer closed, -1 on an error, -2 when
// nothing came within nTimeoutMs (-1: wait for ever).
int RecvSome(Socket s, char* pBuf, int cbBuf, int nTimeoutMs);

// Writes all of cb bytes; false when the connection failed.
bool SendAll(Socket s, const char* p, size_t cb);

// Ends both directions at once: a thread blocked in RecvSome returns.
void ShutdownSocket(Socket s);
void CloseSocket(Socket s);

}  // namespace wire
}  // namespace tavrovexac
