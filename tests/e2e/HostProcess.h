// One vexahost process of a test: started with arguments and extra
// environment, its standard output and error read line by line on a thread
// of this object, stopped by its process id.
//
// Wait* calls block until their condition holds or the time-out passes, and
// say which. The destructor kills a child still running and reaps it. Use
// from the test's thread; the reader thread only appends lines.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa_e2e {

class CHostProcess {
 public:
  CHostProcess() = default;
  ~CHostProcess();
  CHostProcess(const CHostProcess&) = delete;
  CHostProcess& operator=(const CHostProcess&) = delete;

  // Runs build/<preset>/bin/vexahost with args; env entries are NAME=value
  // added to (or replacing in) this process's environment. With a launcher
  // set, the launcher's words come first instead of that program (e.g.
  // cmake/wine-run and a Windows build's vexahost.exe).
  void SetLauncher(const std::vector<std::string>& launcher) { m_launcher = launcher; }
  bool Start(const std::vector<std::string>& args,
             const std::vector<std::string>& env = std::vector<std::string>());

  // Waits for a line containing strText; true when it came.
  bool WaitForLine(const std::string& strText, int nTimeoutMs);
  // Waits for at least nCount lines containing strText.
  bool WaitForLines(const std::string& strText, size_t nCount, int nTimeoutMs);
  // Waits for the end of the process: its exit code, or -1 when it did not
  // end in time (it is then killed) or ended by a signal.
  int WaitExit(int nTimeoutMs);
  void Kill();
  // Sends nSignal to the running process; false when it is not running.
  bool Signal(int nSignal);

  size_t CountLines(const std::string& strText);
  std::string Output();

 private:
  void Read(int fd);
  size_t CountLinesLocked(const std::string& strText);
  bool WaitFor(const std::function<bool()>& pred, int nTimeoutMs);

  pid_t m_pid = -1;
  std::vector<std::string> m_launcher;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
  bool m_bEof = false;
};

}  // namespace vexa_e2e
