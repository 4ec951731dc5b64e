// The server killed five times under a steady load. This process publishes
// and makes SyncSend requests on two threads; a vexahost subscriber and a
// vexahost responder run as children. nats-server is killed (SIGKILL) and
// restarted on its port after a fixed outage; every module recovers by its
// own health checks. Per kill the test measures the time until deliveries
// resume and until a request succeeds again, and counts the publications
// whose Publish returned 0 but that never arrived (core NATS delivers at
// most once: what the server held when it died, and what was published
// while the subscriber was still renewing its subscription, is gone).
// Checked: nothing delivered is corrupted, duplicated or reordered, no
// publication reported as failed arrives, every loss lies in an outage, and
// every request ends by its time-out plus a margin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "NatsModule.h"
#include "NatsServer.h"
#include "PrivateInstall.h"
#include "RestartLoad.h"

namespace {

using vexa_e2e::CCallRecord;
using vexa_e2e::CHostProcess;
using vexa_e2e::Clock;
using vexa_e2e::CNatsServer;
using vexa_e2e::CRestartLoad;

const char kTopic[] = "{3D1A7C52-8E4B-4F0A-9C61-2B7E5D9F0A13}";
const char kService[] = "{A4C2E1F0-5B3D-4A69-8E72-C1D0B9F8E7A6}";
const GUID kTopicGuid = {
    0x3D1A7C52u, 0x8E4B, 0x4F0A, {0x9C, 0x61, 0x2B, 0x7E, 0x5D, 0x9F, 0x0A, 0x13}};
const GUID kServiceGuid = {
    0xA4C2E1F0u, 0x5B3D, 0x4A69, {0x8E, 0x72, 0xC1, 0xD0, 0xB9, 0xF8, 0xE7, 0xA6}};

const int kKills = 5;
const int kOutageMs = 300;       // the server is gone this long (plus its start)
const int kPublishEveryMs = 4;   // about 250 publications a second
const int kRequestEveryMs = 20;  // about 50 requests a second
const uint32_t kRequestTimeoutMs = 400;
const long long kMarginMs = 1000;      // a request ends by its time-out plus this
const size_t kSteadyDeliveries = 700;  // between recovery and the next kill
const int kDeadlineMs = 15000;         // for any awaited effect
// A publication accepted this long before a kill may still die with the server.
const long long kInFlightMs = 200;

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One file descriptor sent to a file while the object lives. The module in
// this process writes its trace lines to standard output (thousands of
// calls: sent to /dev/null), and the stand-in writes a line to standard
// error for every failed reconnection (gathered, then summed up).
class CRedirectFd {
 public:
  CRedirectFd(int fd, const std::string& strPath) : m_fd(fd) {
    fflush(fd == 1 ? stdout : stderr);
    m_fdSaved = dup(fd);
    int fdFile = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fdFile >= 0) {
      dup2(fdFile, fd);
      close(fdFile);
    }
  }
  ~CRedirectFd() {
    fflush(m_fd == 1 ? stdout : stderr);
    if (m_fdSaved >= 0) {
      dup2(m_fdSaved, m_fd);
      close(m_fdSaved);
    }
  }
  CRedirectFd(const CRedirectFd&) = delete;
  CRedirectFd& operator=(const CRedirectFd&) = delete;

 private:
  int m_fd;
  int m_fdSaved = -1;
};

// Writes the gathered standard error back: the stand-in's own lines once
// each with their count, every other line (a sanitizer's report) as it is.
void ReplayStderr(const std::string& strPath) {
  std::ifstream in(strPath);
  std::map<std::string, int> mapCounts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 12, "tavrovexac: ") == 0)
      ++mapCounts[line];
    else
      fprintf(stderr, "%s\n", line.c_str());
  }
  for (const auto& entry : mapCounts)
    fprintf(stderr, "[ restart  ] %5d x %s\n", entry.second, entry.first.c_str());
}

// One kill: its moments as the test's thread saw them.
struct COutage {
  Clock::time_point tKill;
  Clock::time_point tRestart;    // the server accepts connections again
  Clock::time_point tDelivered;  // the subscriber printed its first delivery since
  bool bDelivered = false;
  bool bRequestOk = false;
};

// The figures of one outage, counted from the load's records.
struct CFigures {
  long long llDownMs = 0;
  long long llDeliveryMs = -1;    // restart to the first delivery
  long long llRequestMs = -1;     // restart to the end of the first successful request
  long long llRequestSentMs = 0;  // restart to that request's start
  int nPubOk = 0, nPubFailed = 0;
  int nLostBeforeKill = 0, nLostServerDown = 0, nLostAfterRestart = 0;
  int nReqOk = 0, nReqTimeout = 0, nReqFailed = 0;
};

class NatsRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    std::string strError;
    {
      CRedirectFd quiet(1, "/dev/null");  // failures are checked once it is back
      strError = m_module.Start(m_server.Url());
    }
    ASSERT_EQ("", strError);
  }
  void TearDown() override {
    CRedirectFd quiet(1, "/dev/null");
    m_module.Stop();
  }

  std::vector<std::string> Env() const { return {"TAVROVEXAC_URL=" + m_server.Url()}; }
  std::vector<std::string> Args(const std::string& strLog, std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {"--module-log", m_install.Folder() + "/" + strLog + ".log"});
    return rest;
  }

  vexa_test::CPrivateInstall m_install;
  CNatsServer m_server;
  vexa_e2e::CNatsModule m_module;
};

// What a run of the load with its kills left: its moments and every call.
struct CRun {
  std::vector<COutage> vecOutages;
  bool bRestartFailed = false;
  bool bSteady = true;
  Clock::time_point tBegin, tLoadEnd;
  std::vector<CCallRecord> vecPubs, vecReqs;
  bool bLastArrived = false;
};

// The run's calls sorted into their outages, and the totals.
struct CVerdict {
  std::vector<CFigures> vecFigures;  // one per outage
  int nAccepted = 0, nFailedButArrived = 0, nLostOutside = 0, nLost = 0;
  int nReqOk = 0, nOverdue = 0, nWrongReply = 0;
  long long llLongestReqMs = 0;
};

// Drive: the load runs while the server is killed kKills times, each kill
// after steady traffic (deliveries flow, a request has succeeded); then the
// last accepted publication is awaited.
CRun DriveKills(CNatsServer& server, CHostProcess& subscriber, vexa_e2e::CNatsModule& module,
                const std::string& strStderr) {
  CRun run;
  const int nPort = server.Port();
  run.tBegin = Clock::now();
  CRedirectFd quiet(1, "/dev/null");
  CRedirectFd gathered(2, strStderr);
  CRestartLoad load(module.PS(), module.MR(), kTopicGuid, kServiceGuid, kPublishEveryMs,
                    kRequestEveryMs, kRequestTimeoutMs);
  load.Start();
  for (int k = 0; k <= kKills; ++k) {
    size_t nNow = subscriber.CountLines("received ");
    run.bSteady =
        run.bSteady && subscriber.WaitForLines("received ", nNow + kSteadyDeliveries, kDeadlineMs);
    run.bSteady = run.bSteady && load.WaitForRequestOk(Clock::now(), kDeadlineMs);
    if (!run.bSteady || k == kKills) break;

    COutage outage;
    outage.tKill = Clock::now();
    server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));  // the outage itself
    if (!server.Start(nPort)) {
      run.bRestartFailed = true;
      break;
    }
    outage.tRestart = Clock::now();
    // Nothing is delivered while no server runs: every line from here on
    // is a delivery since the restart.
    size_t nBase = subscriber.CountLines("received ");
    outage.bDelivered = subscriber.WaitForLines("received ", nBase + 1, kDeadlineMs);
    outage.tDelivered = Clock::now();
    outage.bRequestOk = load.WaitForRequestOk(outage.tRestart, kDeadlineMs);
    run.vecOutages.push_back(outage);
  }
  load.Stop();
  run.tLoadEnd = Clock::now();

  run.vecPubs = load.Publications();
  run.vecReqs = load.Requests();
  // Every publication that returned 0 after the last recovery arrives;
  // wait for the last one (order holds, so the others came before it).
  const int nLastOk = vexa_e2e::LastAccepted(run.vecPubs);
  run.bLastArrived =
      nLastOk >= 0 &&
      subscriber.WaitForLine(": " + vexa_e2e::NumberedPayload("pub", nLastOk), kDeadlineMs);
  return run;
}

// Each call belongs to the outage it ran into: from a little before the kill
// until the next kill; -1 before the first.
int OutageOf(const CRun& run, const CCallRecord& rec) {
  int nOutage = -1;
  for (size_t k = 0; k < run.vecOutages.size(); ++k)
    if (rec.tEnd >= run.vecOutages[k].tKill - std::chrono::milliseconds(kInFlightMs))
      nOutage = static_cast<int>(k);
  return nOutage;
}

// Classify: every publication as arrived, failed or lost, and each loss by
// the part of its outage it fell into; every request by its result, its
// duration and its reply.
CVerdict Classify(const CRun& run, const std::vector<int>& vecArrivals) {
  CVerdict v;
  v.vecFigures.resize(run.vecOutages.size());
  for (const CCallRecord& rec : run.vecPubs) {
    const int k = OutageOf(run, rec);
    const bool bArrived = vecArrivals[rec.nNumber] > 0;
    if (rec.nRet != VEXAEP_OK) {
      v.nFailedButArrived += bArrived;
      if (k >= 0) ++v.vecFigures[k].nPubFailed;
      continue;
    }
    ++v.nAccepted;
    if (k >= 0) ++v.vecFigures[k].nPubOk;
    if (bArrived) continue;
    ++v.nLost;
    // A loss is explained only inside an outage: accepted just before the
    // kill, while the server was down, or before the subscriber's renewal.
    if (k < 0 || rec.tStart > run.vecOutages[k].tDelivered) {
      ++v.nLostOutside;
    } else if (rec.tEnd < run.vecOutages[k].tKill) {
      ++v.vecFigures[k].nLostBeforeKill;
    } else if (rec.tStart < run.vecOutages[k].tRestart) {
      ++v.vecFigures[k].nLostServerDown;
    } else {
      ++v.vecFigures[k].nLostAfterRestart;
    }
  }
  for (const CCallRecord& rec : run.vecReqs) {
    const long long llMs = Ms(rec.tEnd - rec.tStart);
    v.llLongestReqMs = std::max(v.llLongestReqMs, llMs);
    v.nOverdue += llMs > static_cast<long long>(kRequestTimeoutMs) + kMarginMs;
    if (rec.nRet == VEXAEP_OK) {
      ++v.nReqOk;
      v.nWrongReply += !rec.bReplyOk;
    }
    const int k = OutageOf(run, rec);
    if (k < 0) continue;
    CFigures& f = v.vecFigures[k];
    if (rec.nRet == VEXAEP_OK) {
      ++f.nReqOk;
      if (f.llRequestMs < 0 && rec.tEnd > run.vecOutages[k].tRestart) {
        f.llRequestMs = Ms(rec.tEnd - run.vecOutages[k].tRestart);
        f.llRequestSentMs = Ms(rec.tStart - run.vecOutages[k].tRestart);
      }
    } else if (rec.nRet == VEXAEP_E_TIMEOUT) {
      ++f.nReqTimeout;
    } else {
      ++f.nReqFailed;
    }
  }
  for (size_t k = 0; k < run.vecOutages.size(); ++k) {
    const COutage& o = run.vecOutages[k];
    v.vecFigures[k].llDownMs = Ms(o.tRestart - o.tKill);
    v.vecFigures[k].llDeliveryMs = o.bDelivered ? Ms(o.tDelivered - o.tRestart) : -1;
  }
  return v;
}

// Report: the run's totals, one line per kill, the arrivals' faults and the
// calls' results by code.
void Report(const CRun& run, const vexa_e2e::CArrivals& counted, size_t nDelivered,
            const CVerdict& v) {
  printf(
      "[ restart  ] %d kills of nats-server under load: %zu publications (%d accepted, "
      "%zu delivered), %zu requests (%d answered) in %lld ms\n",
      kKills, run.vecPubs.size(), v.nAccepted, nDelivered - static_cast<size_t>(counted.nCorrupted),
      run.vecReqs.size(), v.nReqOk, Ms(run.tLoadEnd - run.tBegin));
  // Times from the restart (the server accepts again); "sent" is when the
  // first request that succeeded again was made. lost0 columns: publications
  // whose Publish returned 0 and that never arrived.
  printf(
      "[ restart  ] kill  down  deliver  request  (sent) |  pub_ok  pub_fail  lost0_before_kill  "
      "lost0_server_down  lost0_renewing |  req_ok  req_timeout  req_fail\n");
  for (size_t k = 0; k < v.vecFigures.size(); ++k) {
    const CFigures& f = v.vecFigures[k];
    printf("[ restart  ] %4zu %5lld %8lld %8lld %7lld | %7d %9d %18d %18d %15d | %7d %12d %9d\n",
           k + 1, f.llDownMs, f.llDeliveryMs, f.llRequestMs, f.llRequestSentMs, f.nPubOk,
           f.nPubFailed, f.nLostBeforeKill, f.nLostServerDown, f.nLostAfterRestart, f.nReqOk,
           f.nReqTimeout, f.nReqFailed);
  }
  printf(
      "[ restart  ] lost_0 = Publish returned 0 and the subscriber never got it; "
      "corrupted %d, duplicated %d, reordered %d, unknown %d, failed but arrived %d, "
      "lost outside an outage %d, lost in all %d; longest request %lld ms (time-out %u), "
      "overdue %d, wrong replies %d\n",
      counted.nCorrupted, counted.nDuplicated, counted.nReordered, counted.nUnknown,
      v.nFailedButArrived, v.nLostOutside, v.nLost, v.llLongestReqMs, kRequestTimeoutMs, v.nOverdue,
      v.nWrongReply);
  // The results the calls returned, by code.
  for (const auto* pvec : {&run.vecPubs, &run.vecReqs}) {
    std::map<uint32_t, int> mapCodes;
    for (const CCallRecord& rec : *pvec) ++mapCodes[static_cast<uint32_t>(rec.nRet)];
    printf("[ restart  ] %s results:", pvec == &run.vecPubs ? "Publish" : "SyncSend");
    for (const auto& entry : mapCodes) printf(" 0x%08X x %d", entry.first, entry.second);
    printf("\n");
  }
}

TEST_F(NatsRestart, FiveKillsUnderLoad) {
  CHostProcess subscriber, responder;
  ASSERT_TRUE(subscriber.Start(
      Args("ksub", {"subscribe", kTopic, "--count", "100000000", "--timeout", "120000"}), Env()));
  ASSERT_TRUE(responder.Start(
      Args("kserve", {"serve", kService, "--count", "100000000", "--timeout", "120000"}), Env()));
  ASSERT_TRUE(subscriber.WaitForLine("subscribed to", kDeadlineMs)) << subscriber.Output();
  ASSERT_TRUE(responder.WaitForLine("serving", kDeadlineMs)) << responder.Output();

  const std::string strStderr = m_install.Folder() + "/load-stderr.txt";
  fprintf(stderr, "[ restart  ] standard error of the load goes to %s\n", strStderr.c_str());
  const CRun run = DriveKills(m_server, subscriber, m_module, strStderr);
  ReplayStderr(strStderr);
  ASSERT_FALSE(run.bRestartFailed) << m_server.Error();
  ASSERT_TRUE(run.bSteady) << subscriber.Output();
  ASSERT_EQ(static_cast<size_t>(kKills), run.vecOutages.size());
  EXPECT_TRUE(run.bLastArrived) << subscriber.Output();

  const std::vector<int> vecDelivered =
      vexa_e2e::DeliveredPublications(subscriber.Output(), kTopic);
  const vexa_e2e::CArrivals counted = vexa_e2e::CountArrivals(vecDelivered, run.vecPubs.size());
  const CVerdict v = Classify(run, counted.vecCount);
  Report(run, counted, vecDelivered.size(), v);
  RecordProperty("publications_lost_with_success", std::to_string(v.nLost));

  for (size_t k = 0; k < run.vecOutages.size(); ++k) {
    EXPECT_TRUE(run.vecOutages[k].bDelivered) << "kill " << k + 1;
    EXPECT_TRUE(run.vecOutages[k].bRequestOk) << "kill " << k + 1;
  }
  EXPECT_EQ(0, counted.nCorrupted);
  EXPECT_EQ(0, counted.nDuplicated);
  EXPECT_EQ(0, counted.nReordered);
  EXPECT_EQ(0, counted.nUnknown);
  EXPECT_EQ(0, v.nFailedButArrived);
  EXPECT_EQ(0, v.nLostOutside);
  EXPECT_EQ(0, v.nOverdue) << "longest request " << v.llLongestReqMs << " ms";
  EXPECT_EQ(0, v.nWrongReply);
}

}  // namespace
