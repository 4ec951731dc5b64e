/*
 * Runs a child program with its standard output and error joined in one pipe, and lets a test wait
 * on what it prints. Start builds the environment and argument list, spawns the child and hands
 * the pipe's read end to a thread running Read, which splits the bytes into m_lines, sets m_bEof
 * at the end and wakes the waits; m_mutex guards both fields. WaitExit and Kill reap the child
 * first and then join that thread, which finishes once no process holds the pipe's write end.
 */
#include "HostProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace vexa_e2e {

CHostProcess::~CHostProcess() { Kill(); }

bool CHostProcess::Start(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  std::string strProgram = VEXA_TEST_BIN_DIR "/vexahost";
  std::vector<std::string> vecEnv;
  for (char** pp = environ; *pp != nullptr; ++pp) {
    std::string entry = *pp;
    bool bReplaced = false;
    // The comparison covers the name and its '=', so adding "A=1" drops an inherited "A=0" but
    // keeps "AB=0". An entry without '=' replaces nothing and is still appended below.
    for (const std::string& add : env)
      bReplaced =
          bReplaced || (add.find('=') != std::string::npos &&
                        entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0);
    if (!bReplaced) vecEnv.push_back(entry);
  }
  for (const std::string& add : env) vecEnv.push_back(add);
  std::vector<char*> envp;
  // The pointers lead into vecEnv's own strings, so vecEnv must not change between here and the
  // spawn.
  for (std::string& e : vecEnv) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> vecArgs = args;
  // posix_spawn does not search PATH, so the launcher's first word has to be a path.
  if (!m_launcher.empty()) strProgram = m_launcher[0];
  if (m_launcher.empty())
    vecArgs.insert(vecArgs.begin(), strProgram);
  else
    vecArgs.insert(vecArgs.begin(), m_launcher.begin(), m_launcher.end());
  std::vector<char*> argv;
  for (std::string& a : vecArgs) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec leaves the child only the copies made as descriptors 1 and 2, and keeps the pipe
  // out of other children, which would otherwise delay the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  int nErr = posix_spawn(&m_pid, strProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would never see the end of the output.
  close(fds[1]);
  if (nErr != 0) {
    m_pid = -1;
    close(fds[0]);
    return false;
  }
  m_reader = std::thread(&CHostProcess::Read, this, fds[0]);
  return true;
}

void CHostProcess::Read(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A read may end in mid-line: after "ab\ncd", "ab" is stored and "cd" stays in partial for the
    // next read.
    while ((nl = partial.find('\n')) != std::string::npos) {
      m_lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    m_cv.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Last words without a newline still count as a line.
  if (!partial.empty()) m_lines.push_back(partial);
  m_bEof = true;
  m_cv.notify_all();
}

// pred runs with m_mutex held, so it may read m_lines and m_bEof directly but must not call
// CountLines or Output, which lock the mutex again.
bool CHostProcess::WaitFor(const std::function<bool()>& pred, int nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), pred);
}

size_t CHostProcess::CountLinesLocked(const std::string& strText) {
  size_t n = 0;
  for (const std::string& line : m_lines) n += line.find(strText) != std::string::npos;
  return n;
}

bool CHostProcess::WaitForLine(const std::string& strText, int nTimeoutMs) {
  return WaitForLines(strText, 1, nTimeoutMs);
}

bool CHostProcess::WaitForLines(const std::string& strText, size_t nCount, int nTimeoutMs) {
  return WaitFor([&] { return CountLinesLocked(strText) >= nCount; }, nTimeoutMs);
}

size_t CHostProcess::CountLines(const std::string& strText) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountLinesLocked(strText);
}

std::string CHostProcess::Output() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string all;
  for (const std::string& line : m_lines) all += line + "\n";
  return all;
}

int CHostProcess::WaitExit(int nTimeoutMs) {
  if (m_pid <= 0) return -1;
  // The output closes when the process ends.
  bool bEnded = WaitFor([&] { return m_bEof; }, nTimeoutMs);
  if (!bEnded) kill(m_pid, SIGKILL);
  int nStatus = 0;
  waitpid(m_pid, &nStatus, 0);
  m_pid = -1;
  // Joining before the return means Output then holds everything the child printed.
  if (m_reader.joinable()) m_reader.join();
  if (!bEnded || !WIFEXITED(nStatus)) return -1;
  return WEXITSTATUS(nStatus);
}

bool CHostProcess::Signal(int nSignal) { return m_pid > 0 && kill(m_pid, nSignal) == 0; }

void CHostProcess::Kill() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    int nStatus = 0;
    waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
  }
  // Needed even when the child is already gone: destroying a thread that is still joinable ends
  // the whole program.
  if (m_reader.joinable()) m_reader.join();
}

}  // namespace vexa_e2e
