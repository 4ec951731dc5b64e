// Many threads through the exports at once (LogTrafficHost.cpp), with the
// host's standard output on a file, on a pipe read slowly, and on a pipe
// nobody reads until the host is stuck on it: every expected line is there
// once and whole, each thread's lines keep their order, and the lines on
// both sides of a happens-before edge between two threads keep theirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTraffic.h"

extern char** environ;

namespace {

using namespace log_traffic;

enum class EStdout { kFile, kSlowPipe, kUnreadPipe };

struct CRun {
  int nExit = -1;
  bool bStuckOnPipe = false;  // kUnreadPipe: the host was seen waiting on the full pipe
  std::string strText;
};

void ReadAll(int fd, std::string& str, bool bSlow) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    str.append(buf, static_cast<size_t>(n));
    // A reader slower than the host's writer.
    if (bSlow) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

CRun RunHost(EStdout eStdout) {
  CRun run;
  char szFile[] = "/tmp/vexa-log-traffic-XXXXXX";
  int fdFile = -1;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (eStdout == EStdout::kFile) {
    fdFile = mkstemp(szFile);
    posix_spawn_file_actions_adddup2(&actions, fdFile, 1);
  } else {
    if (pipe(fds) != 0) return run;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  char* args[] = {const_cast<char*>(VEXA_LOG_TRAFFIC_HOST), nullptr};
  pid_t pid = -1;
  int nErr = posix_spawn(&pid, VEXA_LOG_TRAFFIC_HOST, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  int nStatus = 0;
  if (nErr == 0) {
    bool bReaped = false;
    if (eStdout == EStdout::kUnreadPipe) {
      // Wait until the pipe is full (it takes no more bytes for a while)
      // while the host still runs: its threads then wait on standard
      // output.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int nLast = -1, nSame = 0;
      while (!bReaped && std::chrono::steady_clock::now() < deadline) {
        int nQueued = 0;
        ioctl(fds[0], FIONREAD, &nQueued);
        nSame = nQueued == nLast ? nSame + 1 : 0;
        nLast = nQueued;
        bReaped = waitpid(pid, &nStatus, WNOHANG) == pid;
        if (nQueued >= 32 * 1024 && nSame >= 200) {
          run.bStuckOnPipe = !bReaped;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (fds[0] >= 0) ReadAll(fds[0], run.strText, eStdout == EStdout::kSlowPipe);
    while (!bReaped) bReaped = waitpid(pid, &nStatus, 0) == pid;
    run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  if (fds[0] >= 0) close(fds[0]);
  if (fdFile >= 0) {
    lseek(fdFile, 0, SEEK_SET);
    ReadAll(fdFile, run.strText, false);
    close(fdFile);
    unlink(szFile);
  }
  return run;
}

struct CLine {
  std::string strTid;
  std::string strText;
};

std::vector<CLine> SplitLines(const std::string& strText) {
  std::vector<CLine> lines;
  std::istringstream in(strText);
  for (std::string str; std::getline(in, str);) {
    CLine line;
    line.strText = str;
    if (str.compare(0, 5, "[TID:") == 0) line.strTid = str.substr(5, str.find(']') - 5);
    lines.push_back(line);
  }
  return lines;
}

bool Has(const CLine& line, const std::string& str) {
  return line.strText.find(str) != std::string::npos;
}

// The lines that contain any of the texts, in output order.
std::vector<const CLine*> Select(const std::vector<CLine>& lines,
                                 const std::vector<std::string>& texts) {
  std::vector<const CLine*> out;
  for (const CLine& line : lines)
    for (const std::string& str : texts)
      if (Has(line, str)) {
        out.push_back(&line);
        break;
      }
  return out;
}

void CheckLog(const std::string& strText) {
  const std::vector<CLine> lines = SplitLines(strText);
  ASSERT_FALSE(lines.empty());
  // Whole lines only: each is one module line, none cut or run together.
  for (const CLine& line : lines) {
    ASSERT_FALSE(line.strTid.empty()) << line.strText;
    ASSERT_EQ(std::string::npos, line.strText.find("[TID:", 1)) << line.strText;
  }
  EXPECT_TRUE(Has(lines.back(), "[vexaep][UninitializeDll] Leave")) << lines.back().strText;

  // Each publisher's own lines, in its order: every publication's Enter and
  // Leave, after every tenth its failure's Enter and Failed lines.
  for (int p = 0; p < kPublishers; ++p) {
    const std::string strTopic = PublisherTopicText(p);
    const std::string strPrefix = "pwszName = NoSuch-" + std::to_string(p) + "-";
    const std::string strFailed = "Failed pszName = NoSuch-" + std::to_string(p) + "-";
    std::vector<std::string> expected;
    for (int i = 0; i < kPublishes; ++i) {
      expected.push_back("[Publish] ID = " + strTopic + " Enter");
      expected.push_back("[Publish] ID = " + strTopic + " Leave");
      if (i % 10 == 0) {
        expected.push_back("[CreateObject] Enter " + strPrefix + std::to_string(i));
        expected.push_back(strFailed + std::to_string(i) + ",");
      }
    }
    auto got = Select(lines, {"[Publish] ID = " + strTopic, strPrefix, strFailed});
    ASSERT_EQ(expected.size(), got.size()) << "publisher " << p;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_TRUE(Has(*got[k], expected[k]))
          << "publisher " << p << " line " << k << ": " << got[k]->strText;
      ASSERT_EQ(got[0]->strTid, got[k]->strTid) << got[k]->strText;
    }
  }

  // Every request's Enter and Leave, each requester's on its own thread.
  std::map<std::string, int> enters, leaves;
  for (const CLine* line : Select(lines, {"[CVexaMREndPointImpl][SyncSend] ID = "})) {
    if (Has(*line, " Enter")) ++enters[line->strTid];
    if (Has(*line, " Leave")) ++leaves[line->strTid];
  }
  ASSERT_EQ(static_cast<size_t>(kRequesters), enters.size());
  for (const auto& e : enters) {
    EXPECT_EQ(kRequests, e.second);
    EXPECT_EQ(kRequests, leaves[e.first]);
  }

  // Across the happens-before edges: HbA-0, HbB-0, HbA-1, ... exactly so.
  auto turns = Select(lines, {"[vexaep][DestroyObject] Enter pwszName = Hb"});
  ASSERT_EQ(static_cast<size_t>(2 * kTurns), turns.size());
  for (int i = 0; i < 2 * kTurns; ++i)
    ASSERT_TRUE(
        Has(*turns[static_cast<size_t>(i)], "pwszName = " + Narrow(TurnName(i % 2, i / 2)) + ","))
        << "turn " << i << ": " << turns[static_cast<size_t>(i)]->strText;
}

TEST(LogTraffic, EveryLineOnceInOrderOnAFileAndOnPipes) {
  struct Case {
    const char* pszName;
    EStdout eStdout;
  } cases[] = {{"file", EStdout::kFile},
               {"pipe read slowly", EStdout::kSlowPipe},
               {"pipe nobody reads until the host waits on it", EStdout::kUnreadPipe}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CRun run = RunHost(c.eStdout);
    ASSERT_EQ(0, run.nExit);
    if (c.eStdout == EStdout::kUnreadPipe) {
      EXPECT_TRUE(run.bStuckOnPipe);
    }
    CheckLog(run.strText);
  }
}

}  // namespace
