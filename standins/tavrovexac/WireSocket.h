// The few socket calls of the NATS wire client, one file per platform
// (WireSocket_posix.cpp, WireSocket_win32.cpp). The sockets are non-blocking
// from ConnectTcp on and every call that waits has a time limit of its own;
// every call reports failure through its result, never by a signal or an
// exception. One thread may receive while another sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

namespace tavrovexac {
namespace wire {

// The milliseconds left until deadline, 0 once it has passed: the limit of
// one wait within a longer one.
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto n = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count();
  return n > 0 ? static_cast<int>(n) : 0;
}

typedef intptr_t Socket;
const Socket kNoSocket = -1;

// The socket library of the process, counted (Winsock needs a start).
bool NetStart();
void NetStop();

// A connected (non-blocking) socket to host:port within nTimeoutMs in all,
// or kNoSocket; the addresses the host resolves to are tried in turn, each
// with what is left of the limit.
Socket ConnectTcp(const std::string& strHost, const std::string& strPort, int nTimeoutMs);

// Received bytes (> 0), 0 when the peer closed, -1 on an error, -2 when
// nothing came within nTimeoutMs (-1: wait until something comes).
int RecvSome(Socket s, char* pBuf, int cbBuf, int nTimeoutMs);

enum class ESend { kSent, kFailed, kTimedOut };
// Writes all of cb bytes within nTimeoutMs (>= 0) in all. kTimedOut when
// the peer took too little in time (it stopped reading): part of the bytes
// may have gone, so the connection cannot be used on.
ESend SendAll(Socket s, const char* p, size_t cb, int nTimeoutMs);

// Ends both directions at once: a thread waiting in RecvSome or SendAll
// returns.
void ShutdownSocket(Socket s);
void CloseSocket(Socket s);

}  // namespace wire
}  // namespace tavrovexac
