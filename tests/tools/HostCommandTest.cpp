// vexahost as a command: help on standard output with exit 0, bad command
// lines on standard error with exit 1, --version from the module file; and
// SIGINT / SIGTERM stopping a running command the ordinary way, with its
// summary, the module stopped, the module's buffered log lines written out,
// and the conventional exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PrivateInstall.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char kTopic[] = "{6F1C2A10-5B7E-4C1D-9A01-223344556677}";
const char kService[] = "{0D3E9B42-17AA-4F60-8C11-AABBCCDDEE01}";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

struct HostRun {
  int nExit = -1;  // -1: did not end in time, or ended by a signal
  std::string strOut, strErr;
};

// Runs vexahost with args in folder, standard output and error each to a
// file of their own, and waits up to 30 s for it to end.
HostRun RunHost(const fs::path& folder, std::vector<std::string> args) {
  HostRun run;
  std::string strProgram = VEXA_TEST_BIN_DIR "/vexahost";
  args.insert(args.begin(), strProgram);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  fs::path out = folder / "stdout", err = folder / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int nErr = posix_spawn(&pid, strProgram.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (nErr != 0) return run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int nStatus = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &nStatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &nStatus, 0);
  } else if (done == pid && WIFEXITED(nStatus)) {
    run.nExit = WEXITSTATUS(nStatus);
  }
  run.strOut = ReadFile(out);
  run.strErr = ReadFile(err);
  return run;
}

class HostCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    m_folder = m_install.Folder();
  }
  vexa_test::CPrivateInstall m_install;
  fs::path m_folder;
};

TEST_F(HostCommand, HelpAndBadCommandLines) {
  enum Stream { kOut, kErr };
  struct Case {
    std::vector<std::string> args;
    int nExit;
    Stream where;  // where the text goes; the other stream stays empty
    const char* pszText;
  };
  const Case cases[] = {
      {{"--help"}, 0, kOut, "usage: vexahost [options] COMMAND"},
      {{"-h"}, 0, kOut, "  request ID PAYLOAD"},
      {{"publish", "--help"}, 0, kOut, "usage: vexahost [options] publish TOPIC PAYLOAD"},
      {{"--help", "serve"}, 0, kOut, "usage: vexahost [options] serve ID"},
      {{"--count", "3", "subscribe", kTopic, "-h"}, 0, kOut, "usage: vexahost [options] subscribe"},
      {{}, 1, kErr, "vexahost: no command\nusage: vexahost [options] COMMAND"},
      {{"--bogus", "demo"}, 1, kErr, "vexahost: --bogus: unknown option\nusage:"},
      {{"demo", "-x"}, 1, kErr, "-x: unknown option\nusage: vexahost [options] demo"},
      {{"frobnicate"}, 1, kErr, "vexahost: frobnicate: unknown command\nusage:"},
      {{"--count", "0", "demo"}, 1, kErr, "--count: needs a number > 0"},
      {{"--count=2x", "demo"}, 1, kErr, "--count: needs a number > 0"},
      {{"demo", "--count"}, 1, kErr, "--count: needs a number"},
      {{"--timeout", "soon", "demo"}, 1, kErr, "--timeout: needs milliseconds"},
      {{"--timeout", "-1", "demo"}, 1, kErr, "--timeout: needs milliseconds"},
      {{"--rate", "-2", "demo"}, 1, kErr, "--rate: needs a number >= 0"},
      {{"--help=yes"}, 1, kErr, "--help: takes no value"},
      {{"--module-log", "", "demo"}, 1, kErr, "--module-log: needs a file or -"},
      {{"--module", "/nonexistent/libvexaep.so", "--version"}, 2, kErr, "cannot load"},
  };
  for (const Case& c : cases) {
    std::string strArgs;
    for (const std::string& a : c.args) strArgs += " " + a;
    SCOPED_TRACE("vexahost" + strArgs);
    HostRun run = RunHost(m_folder, c.args);
    EXPECT_EQ(run.nExit, c.nExit);
    const std::string& strText = c.where == kOut ? run.strOut : run.strErr;
    const std::string& strOther = c.where == kOut ? run.strErr : run.strOut;
    EXPECT_NE(strText.find(c.pszText), std::string::npos) << strText;
    EXPECT_EQ(strOther, "");
  }
  // Nothing of the above started a command, so none wrote a module log.
  EXPECT_FALSE(fs::exists(m_folder / "vexahost-module.log"));
}

TEST_F(HostCommand, VersionIsTheModulesFileVersion) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version"},
        std::vector<std::string>{"--module", VEXA_TEST_LIB_DIR "/libvexaep.so", "--version"}}) {
    HostRun run = RunHost(m_folder, args);
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_TRUE(std::regex_match(
        run.strOut,
        std::regex("vexaep [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ \\(/.*/libvexaep\\.so[.0-9]*\\)\n")))
        << run.strOut;
    EXPECT_EQ(run.strErr, "");
  }
  // A library that is not the module is refused, exit 2.
  HostRun run = RunHost(m_folder, {"--module", m_install.LibraryPath(), "--version"});
  EXPECT_EQ(run.nExit, 2);
  EXPECT_NE(run.strErr.find("lacks the module's exports"), std::string::npos) << run.strErr;
}

// A running command stopped by a signal: the summary line of the command,
// the stop line, exit 128 + the signal, and the module's log (a file, so
// block-buffered) complete up to the module's last stop line.
TEST_F(HostCommand, SignalStopsCleanly) {
  struct Case {
    int nSignal;
    std::vector<std::string> args;
    const char* pszReady;
    const char* pszSummary;
  };
  const Case cases[] = {
      {SIGTERM,
       {"subscribe", kTopic, "--count", "5", "--timeout", "120000"},
       "subscribed to",
       "received 0 of 5, stopped by SIGTERM"},
      {SIGINT,
       {"serve", kService, "--count", "3", "--timeout", "120000"},
       "serving",
       "handled 0 of 3, stopped by SIGINT"},
      {SIGTERM,
       {"publish", kTopic, "tick", "--count", "100000", "--rate", "20"},
       "module log:",
       "published "},
  };
  int nCase = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string strLog = (m_folder / ("module-" + std::to_string(++nCase) + ".log")).string();
    std::vector<std::string> args = {"--module-log", strLog};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vexa_e2e::CHostProcess host;
    ASSERT_TRUE(host.Start(args));
    ASSERT_TRUE(host.WaitForLine(c.pszReady, 30000)) << host.Output();
    ASSERT_TRUE(host.Signal(c.nSignal));
    EXPECT_EQ(host.WaitExit(30000), 128 + c.nSignal) << host.Output();
    std::string strOut = host.Output();
    std::string strStopped =
        std::string("vexahost: stopped by ") + (c.nSignal == SIGINT ? "SIGINT" : "SIGTERM") + "\n";
    EXPECT_NE(strOut.find(c.pszSummary), std::string::npos) << strOut;
    ASSERT_GE(strOut.size(), strStopped.size());
    EXPECT_EQ(strOut.substr(strOut.size() - strStopped.size()), strStopped) << strOut;
    std::string strModuleLog = ReadFile(strLog);
    const std::string strLast = "[vexaep][UninitializeDll] Leave\n";
    ASSERT_GE(strModuleLog.size(), strLast.size()) << strModuleLog;
    EXPECT_EQ(strModuleLog.substr(strModuleLog.size() - strLast.size()), strLast);
  }
}

}  // namespace
