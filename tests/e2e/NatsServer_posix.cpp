/*
 * Runs nats-server as a child process and takes it as ready on two signs together: the port named
 * in its log and a TCP connect that succeeds. m_pid ties the calls together: Start sets it, Pause
 * and Stop act only while it is above 0, and it goes back to -1 once the child is reaped. The
 * log's name, the extra arguments and the port outlive Stop, so a later Start can bring the server
 * back as it was.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "NatsServer.h"

extern char** environ;

namespace vexa_e2e {

namespace {

// Port and address go in network byte order. Port 0 makes bind pick a free port, which FreePort
// relies on.
sockaddr_in Loopback(int nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The port of "... Listening for client connections on 127.0.0.1:4222"; 0
// while the server has not written that line yet.
int PortFromLog(const std::string& strLog) {
  std::ifstream in(strLog);
  std::string line;
  const std::string marker = "Listening for client connections on 127.0.0.1:";
  while (std::getline(in, line)) {
    size_t n = line.find(marker);
    if (n != std::string::npos) return atoi(line.c_str() + n + marker.size());
  }
  return 0;
}

}  // namespace

CNatsServer::~CNatsServer() {
  // The child goes first: once it is reaped, it no longer writes to the file removed next.
  Stop();
  if (!m_strLog.empty()) unlink(m_strLog.c_str());
}

std::string CNatsServer::FindProgram() {
  std::vector<std::string> dirs;
  const char* pszPath = getenv("PATH");
  std::string path = pszPath != nullptr ? pszPath : "";
  size_t nStart = 0;
  // "/a::/b" gives "/a" and "/b": the empty entry is skipped, not taken as the current folder. An
  // empty PATH passes once and adds nothing.
  while (nStart <= path.size()) {
    size_t nEnd = path.find(':', nStart);
    if (nEnd == std::string::npos) nEnd = path.size();
    if (nEnd > nStart) dirs.push_back(path.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/usr/bin");
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/nats-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Binds to port 0 and reads back what the system chose; 0 on failure. The port is free again after
// the close, so another process may take it before the caller does.
int CNatsServer::FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int nPort = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    nPort = ntohs(addr.sin_port);
  close(fd);
  return nPort;
}

bool CNatsServer::Accepts(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(nPort);
  bool bOk = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bOk;
}

std::string CNatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(m_nPort); }

bool CNatsServer::Start(int nPort, const std::vector<std::string>& extraArgs) {
  m_strError.clear();
  std::string strProgram = FindProgram();
  if (strProgram.empty()) {
    m_strError = "no nats-server program (scripts/setup installs it)";
    return false;
  }
  if (m_strLog.empty()) {
    char szLog[] = "/tmp/vexa-nats-XXXXXX";
    int fd = mkstemp(szLog);
    if (fd >= 0) close(fd);
    m_strLog = szLog;
  }
  // Port -1: the server takes a free port itself and names it in its log,
  // so no other process can take it between a look-up and the bind.
  std::string strPort = nPort != 0 ? std::to_string(nPort) : "-1";
  m_nPort = nPort;
  // The log is reused by each start: a "Listening" line left from an earlier run would pass for
  // the new server's.
  if (truncate(m_strLog.c_str(), 0) != 0) {
    m_strError = "cannot reset " + m_strLog;
    return false;
  }
  if (!extraArgs.empty()) m_extraArgs = extraArgs;
  // The pointers lead into strProgram, strPort and m_extraArgs, which must stay unchanged until
  // posix_spawn has returned.
  std::vector<const char*> argv = {strProgram.c_str(), "-a", "127.0.0.1", "-p", strPort.c_str()};
  for (const std::string& arg : m_extraArgs) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: stdout is opened on the log, then stderr becomes a
  // copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, m_strLog.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int nErr = posix_spawn(&m_pid, strProgram.c_str(), &actions, nullptr,
                         const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the value of m_pid is unspecified; -1 keeps Stop from signalling a
  // foreign process.
  if (nErr != 0) {
    m_pid = -1;
    m_strError = "cannot start " + strProgram;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server's own log line shows that it holds the port: a port named
  // here may have been taken meanwhile by a process of a concurrent run,
  // which would accept the connections instead.
  for (;;) {
    int nListening = PortFromLog(m_strLog);
    // After Start(0) the first port found in the log is adopted; after Start(4222) the log must
    // name 4222 itself.
    if (m_nPort == 0) m_nPort = nListening;
    if (nListening != 0 && nListening == m_nPort && Accepts(m_nPort)) break;
    int nStatus = 0;
    // This call also reaps an ended child. Its id may then be reused, so m_pid is cleared.
    if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
      m_pid = -1;
      m_strError = "nats-server ended at start (see " + m_strLog + ")";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      m_strError = "nats-server does not accept connections (see " + m_strLog + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void CNatsServer::Pause(bool bPause) {
  if (m_pid > 0) kill(m_pid, bPause ? SIGSTOP : SIGCONT);
}

// SIGKILL also ends a process that Pause has stopped, so no resume is needed first. The blocking
// waitpid leaves no zombie.
void CNatsServer::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  int nStatus = 0;
  waitpid(m_pid, &nStatus, 0);
  m_pid = -1;
}

}  // namespace vexa_e2e
