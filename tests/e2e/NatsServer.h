// A nats-server of one test: started on a free 127.0.0.1 port (or a given
// one, to restart on the same port), stopped by its process id.
//
// Start returns false with Error() set when no nats-server program is found
// (PATH, /usr/sbin, /usr/bin) or it does not accept connections within a few
// seconds. Stop kills the process (SIGKILL: a server that vanishes, as a
// crash would) and reaps it; the destructor stops a running server. The
// server's own output goes to a file in the system's temporary folder,
// removed by the destructor. Use from one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexa_e2e {

class CNatsServer {
 public:
  CNatsServer() = default;
  ~CNatsServer();
  CNatsServer(const CNatsServer&) = delete;
  CNatsServer& operator=(const CNatsServer&) = delete;

  // nPort 0: a free port, chosen by the server. extraArgs go to nats-server
  // (e.g. {"--user", "u", "--pass", "p"}); a restart reuses them.
  bool Start(int nPort = 0, const std::vector<std::string>& extraArgs = {});
  void Stop();
  // Stops the running server's process where it is (true) or lets it go on
  // (false): a server that hangs and reads nothing meanwhile. POSIX only.
  void Pause(bool bPause);

  int Port() const { return m_nPort; }
  // "nats://127.0.0.1:<port>"
  std::string Url() const;
  const std::string& Error() const { return m_strError; }

  // The nats-server program, or empty.
  static std::string FindProgram();
  // A port on 127.0.0.1 that nothing listens on at the moment.
  static int FreePort();
  // True once something accepts TCP connections on 127.0.0.1:nPort.
  static bool Accepts(int nPort);

 private:
  pid_t m_pid = -1;
  int m_nPort = 0;
  std::string m_strLog;
  std::vector<std::string> m_extraArgs;
  std::string m_strError;
};

}  // namespace vexa_e2e
