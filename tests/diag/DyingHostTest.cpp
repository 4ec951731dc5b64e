// A host that dies by a signal or a crash keeps its module's failure lines,
// every line before them, and everything up to its last stop in its
// redirected standard output: the tail of a block-buffered stream, or of
// the log's queue, would otherwise be lost with it. A host that returns
// from main with the module still started keeps every line too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

using ::testing::HasSubstr;

namespace {

// Runs the dying host with its standard output on strFile and waits for
// its end. False when it could not be started, or did not end as the
// scenario should (by a signal, or with exit code 0 for bDies false).
bool RunDyingHost(const char* pszScenario, const std::string& strFile, bool bDies) {
#ifdef _WIN32
  // The child inherits this process's standard output, pointed at the file
  // for the time of the call.
  fflush(stdout);
  int fdFile = _open(strFile.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  if (fdFile < 0) return false;
  int fdSaved = _dup(1);
  _dup2(fdFile, 1);
  _close(fdFile);
  const char* args[] = {VEXA_DYING_HOST, pszScenario, nullptr};
  intptr_t nRet = _spawnv(_P_WAIT, VEXA_DYING_HOST, args);
  _dup2(fdSaved, 1);
  _close(fdSaved);
  return nRet != -1 && (bDies || nRet == 0);
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, strFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* args[] = {const_cast<char*>(VEXA_DYING_HOST), const_cast<char*>(pszScenario), nullptr};
  pid_t pid = -1;
  int nErr = posix_spawn(&pid, VEXA_DYING_HOST, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (nErr != 0) return false;
  int nStatus = 0;
  while (waitpid(pid, &nStatus, 0) < 0) {
  }
  // It must really have died, or ended normally when it should.
  return bDies ? WIFSIGNALED(nStatus) : WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
#endif
}

std::string ReadFile(const std::string& strFile) {
  std::ifstream in(strFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The trace lines "Before-<i>" of the started scenarios, each once and in
// order, then the scenario's last line.
void ExpectTraceLinesInOrder(const std::string& strText, const char* pszScenario) {
  size_t nPos = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string str =
        "[vexaep][DestroyObject] Enter pwszName = Before-" + std::to_string(i) + ",";
    size_t nAt = strText.find(str, nPos);
    ASSERT_NE(std::string::npos, nAt) << pszScenario << ": " << str;
    nPos = nAt + str.size();
    ASSERT_EQ(std::string::npos, strText.find(str, nPos)) << pszScenario << ": twice: " << str;
  }
}

TEST(DyingHost, KeepsItsFailureLinesAndItsLastStop) {
  struct Case {
    const char* pszScenario;
    const char* pszTrace;     // a trace line written before it
    const char* pszLastLine;  // the last line the scenario writes
    bool bDies;
    bool bTraceLines;  // writes the "Before-<i>" lines with the log's writer running
  } cases[] = {
      {"failure-abort", "[vexaep][CreateObject] Enter pwszName = NoSuchEndPoint",
       "[vexaep][CVexaEPFrmwork][CreateObject] Failed pszName = NoSuchEndPoint", true, false},
      {"failure-kill", "[vexaep][CreateObject] Enter pwszName = NoSuchEndPoint",
       "[vexaep][CVexaEPFrmwork][CreateObject] Failed pszName = NoSuchEndPoint", true, false},
      {"last-stop-kill", "[vexaep][UninitializeDll] Enter",
       "[UninitializeDll][vexaep][UninitializeDll] Leave", true, false},
      {"started-failure-kill", "[vexaep][InitializeDll] Leave",
       "[vexaep][CVexaEPFrmwork][CreateObject] Failed pszName = NoSuchEndPoint", true, true},
      {"started-return", "[vexaep][InitializeDll] Leave",
       "[vexaep][DestroyObject] Enter pwszName = Before-1999,", false, true},
  };
  char szDir[] = "/tmp/vexa_dying_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(szDir));
  setenv("VEXAEP_REGISTRY", "/nonexistent/vexaep-test.reg", 1);
  for (const Case& c : cases) {
    const std::string strFile = std::string(szDir) + "/" + c.pszScenario + ".out";
    // A host that leaves the module started leaves its objects too: that
    // is the host's leak, not one the leak checker should end it for.
    if (!c.bDies) setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
    const bool bRan = RunDyingHost(c.pszScenario, strFile, c.bDies);
    if (!c.bDies) unsetenv("LSAN_OPTIONS");
    ASSERT_TRUE(bRan) << c.pszScenario;
    const std::string strText = ReadFile(strFile);
    EXPECT_THAT(strText, HasSubstr(c.pszLastLine)) << c.pszScenario;
    EXPECT_THAT(strText, HasSubstr(c.pszTrace)) << c.pszScenario;
    if (c.bTraceLines) ExpectTraceLinesInOrder(strText, c.pszScenario);
    remove(strFile.c_str());
  }
  unsetenv("VEXAEP_REGISTRY");
  rmdir(szDir);
}

}  // namespace
