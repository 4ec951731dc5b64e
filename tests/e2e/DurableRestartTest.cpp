// Servers killed under a steady load, in three set-ups:
// - durable bus, one nats-server with JetStream, killed and restarted five times;
// - durable bus, three nats-servers in one cluster (the stream replicated on
//   all three), each node killed once and restarted;
// - the core bus on the same cluster, for comparison.
// This process publishes and makes SyncSend requests (CRestartLoad); a
// vexahost subscriber and a vexahost responder run as children. In the
// cluster each host lists the three servers starting from another one, so
// every kill takes some host's connection. Per kill the test measures the
// time from the kill until deliveries and requests flow again, and counts
// the publications whose Publish returned 0 but that never arrived.
// Checked in every set-up: nothing delivered is corrupted, duplicated or
// reordered; in the durable ones also nothing accepted is lost. Core-bus
// losses are counted and printed, as the single-server restart test does.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "JetStreamServers.h"
#include "NatsModule.h"
#include "PrivateInstall.h"
#include "RestartLoad.h"
#include "StdoutCapture.h"

namespace {

using vexa_e2e::CCallRecord;
using vexa_e2e::CHostProcess;
using vexa_e2e::CJsServers;
using vexa_e2e::Clock;
using vexa_e2e::CRestartLoad;

const char kTopic[] = "{5B2E9D41-3C7A-4E18-A6F0-91D2C4B8E7F3}";
const char kService[] = "{5B2E9D42-3C7A-4E18-A6F0-91D2C4B8E7F3}";
const GUID kTopicGuid = {
    0x5B2E9D41u, 0x3C7A, 0x4E18, {0xA6, 0xF0, 0x91, 0xD2, 0xC4, 0xB8, 0xE7, 0xF3}};
const GUID kServiceGuid = {
    0x5B2E9D42u, 0x3C7A, 0x4E18, {0xA6, 0xF0, 0x91, 0xD2, 0xC4, 0xB8, 0xE7, 0xF3}};

const int kOutageMs = 300;       // a killed server stays down this long (plus its start)
const int kPublishEveryMs = 4;   // about 250 publications a second
const int kRequestEveryMs = 20;  // about 50 requests a second
const uint32_t kRequestTimeoutMs = 400;
const size_t kSteadyDeliveries = 500;  // between recovery and the next kill
const size_t kFlowingAgain = 20;       // deliveries past the kill's count: flowing again
const int kDeadlineMs = 20000;         // for any awaited effect

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct CSetup {
  const char* pszName;
  int nServers;
  bool bDurable;
  std::vector<size_t> kills;  // the server killed each time
};

void PrintTo(const CSetup& s, std::ostream* os) { *os << s.pszName; }

struct COutage {
  size_t nServer;
  Clock::time_point tKill, tRestart, tFlowing;
  bool bFlowing = false, bRequestOk = false;
  long long llRequestMs = -1;
};

// What a run of the load with its kills left: its moments and every call.
struct CRun {
  std::vector<COutage> outages;
  bool bRestartFailed = false, bLastArrived = false;
  std::string strUnsteady;  // why traffic did not become steady again, if it did not
  std::vector<CCallRecord> pubs, reqs;
  Clock::time_point tBegin, tEnd;
};

// The run's calls counted by the kill they followed, and the totals.
struct CVerdict {
  std::vector<int> lost, failed;     // publications per kill; [0]: before the first
  std::vector<long long> requestMs;  // per kill: to the first answered request, or -1
  int nAccepted = 0, nLost = 0, nFailedButArrived = 0;
  int nReqOk = 0, nWrongReply = 0;
  long long llLongestReqMs = 0;
};

class ServersKilled : public ::testing::TestWithParam<CSetup> {
 protected:
  void SetUp() override {
    const CSetup& setup = GetParam();
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    ASSERT_TRUE(m_servers.Start(setup.nServers)) << m_servers.Error();
    if (setup.bDurable) {
      m_env.push_back("TAVROVEXAC_DURABLE=1");
      m_env.push_back("TAVROVEXAC_STREAM_REPLICAS=" + std::to_string(setup.nServers));
      // A cluster places a replicated stream only once it has chosen a
      // leader: made here, as an operator would, before any host starts.
      if (setup.nServers > 1) {
        ASSERT_EQ(0, vexa_e2e::RunJsTool({m_servers.Urls(), "stream", "VEXA",
                                          std::to_string(setup.nServers), "0", "0", "vexa.>",
                                          std::to_string(kDeadlineMs)}));
      }
    }
    for (const std::string& entry : m_env) putenv(const_cast<char*>(entry.c_str()));
    vexa_test::CStdoutCapture quiet;
    ASSERT_EQ("", m_module.Start(UrlsFrom(0)));
  }
  void TearDown() override {
    {
      vexa_test::CStdoutCapture quiet;
      m_module.Stop();
    }
    for (const std::string& entry : m_env) unsetenv(entry.substr(0, entry.find('=')).c_str());
  }

  // The servers' URLs starting from server i.
  std::string UrlsFrom(size_t i) const {
    std::string str;
    for (size_t k = 0; k < m_servers.Count(); ++k)
      str += (k ? "," : "") + m_servers.Url((i + k) % m_servers.Count());
    return str;
  }
  std::vector<std::string> Env(size_t i) const {
    std::vector<std::string> env = m_env;
    env.push_back("TAVROVEXAC_URL=" + UrlsFrom(i));
    return env;
  }
  std::vector<std::string> Args(const std::string& strLog, std::vector<std::string> rest) const {
    rest.insert(rest.begin(), {"--module-log", m_install.Folder() + "/" + strLog + ".log"});
    return rest;
  }

  CRun DriveKills(const CSetup& setup, CHostProcess& subscriber);

  std::vector<std::string> m_env;  // the durable settings; putenv keeps pointers into it
  vexa_test::CPrivateInstall m_install;
  CJsServers m_servers;
  vexa_e2e::CNatsModule m_module;
};

// Drive: the load runs while the setup's servers are killed in turn, each
// kill after steady traffic (deliveries flow, a request has been answered);
// then the last accepted publication is awaited.
CRun ServersKilled::DriveKills(const CSetup& setup, CHostProcess& subscriber) {
  CRun run;
  run.tBegin = Clock::now();
  vexa_test::CStdoutCapture quiet;  // the module's trace lines, thousands of them
  CRestartLoad load(m_module.PS(), m_module.MR(), kTopicGuid, kServiceGuid, kPublishEveryMs,
                    kRequestEveryMs, kRequestTimeoutMs);
  load.Start();
  for (size_t k = 0; k <= setup.kills.size() && !run.bRestartFailed; ++k) {
    size_t nNow = subscriber.CountLines("received ");
    if (!subscriber.WaitForLines("received ", nNow + kSteadyDeliveries, kDeadlineMs))
      run.strUnsteady = "no steady deliveries after kill " + std::to_string(k);
    else if (!load.WaitForRequestOk(Clock::now(), kDeadlineMs))
      run.strUnsteady = "no request answered after kill " + std::to_string(k);
    if (!run.strUnsteady.empty() || k == setup.kills.size()) break;
    COutage o;
    o.nServer = setup.kills[k];
    size_t nAtKill = subscriber.CountLines("received ");
    o.tKill = Clock::now();
    m_servers.Kill(o.nServer);
    // In a cluster deliveries may flow again while the node is still down.
    o.bFlowing = subscriber.WaitForLines("received ", nAtKill + kFlowingAgain, kOutageMs);
    o.tFlowing = Clock::now();
    std::this_thread::sleep_until(o.tKill + std::chrono::milliseconds(kOutageMs));  // the outage
    run.bRestartFailed = !m_servers.Restart(o.nServer);
    o.tRestart = Clock::now();
    if (!o.bFlowing) {
      o.bFlowing = subscriber.WaitForLines("received ", nAtKill + kFlowingAgain, kDeadlineMs);
      o.tFlowing = Clock::now();
    }
    o.bRequestOk = load.WaitForRequestOk(o.tKill, kDeadlineMs);
    run.outages.push_back(o);
  }
  load.Stop();
  run.tEnd = Clock::now();
  run.pubs = load.Publications();
  run.reqs = load.Requests();
  const int nLastOk = vexa_e2e::LastAccepted(run.pubs);
  run.bLastArrived =
      nLastOk >= 0 &&
      subscriber.WaitForLine(": " + vexa_e2e::NumberedPayload("pub", nLastOk), kDeadlineMs);
  return run;
}

// When traffic did not become steady again: the last requests' results and
// what the responder printed besides its requests.
void DescribeUnsteady(const CRun& run, CHostProcess& responder) {
  std::map<uint32_t, int> recent;
  for (size_t i = run.reqs.size() > 50 ? run.reqs.size() - 50 : 0; i < run.reqs.size(); ++i)
    ++recent[static_cast<uint32_t>(run.reqs[i].nRet)];
  for (const auto& entry : recent)
    fprintf(stderr, "last requests: 0x%08X x %d\n", entry.first, entry.second);
  std::string strOut = responder.Output();
  fprintf(stderr, "responder tail:\n%s\n",
          strOut.substr(strOut.size() > 300 ? strOut.size() - 300 : 0).c_str());
  size_t nPos = 0;
  while (nPos < strOut.size()) {
    size_t nEnd = strOut.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = strOut.size();
    std::string line = strOut.substr(nPos, nEnd - nPos);
    if (line.compare(0, 8, "request ") != 0) fprintf(stderr, "responder: %s\n", line.c_str());
    nPos = nEnd + 1;
  }
  fprintf(stderr, "requests made %zu\n", run.reqs.size());
}

// Each call counts for the last kill before its end; -1 before the first.
int OutageOf(const CRun& run, const CCallRecord& rec) {
  int nOutage = -1;
  for (size_t k = 0; k < run.outages.size(); ++k)
    if (rec.tEnd >= run.outages[k].tKill) nOutage = static_cast<int>(k);
  return nOutage;
}

// Classify: every publication as accepted, failed or lost by the kill it
// followed; every answered request by its reply and, per kill, the first.
CVerdict Classify(const CRun& run, const std::vector<int>& arrivals) {
  CVerdict v;
  v.lost.assign(run.outages.size() + 1, 0);
  v.failed.assign(run.outages.size() + 1, 0);
  v.requestMs.assign(run.outages.size(), -1);
  for (const CCallRecord& rec : run.pubs) {
    size_t k = static_cast<size_t>(OutageOf(run, rec) + 1);  // 0: before the first kill
    bool bArrived = arrivals[static_cast<size_t>(rec.nNumber)] > 0;
    if (rec.nRet != VEXAEP_OK) {
      ++v.failed[k];
      v.nFailedButArrived += bArrived;
      continue;
    }
    ++v.nAccepted;
    if (!bArrived) {
      ++v.nLost;
      ++v.lost[k];
    }
  }
  for (const CCallRecord& rec : run.reqs) {
    v.llLongestReqMs = std::max(v.llLongestReqMs, Ms(rec.tEnd - rec.tStart));
    if (rec.nRet != VEXAEP_OK) continue;
    ++v.nReqOk;
    v.nWrongReply += !rec.bReplyOk;
    int k = OutageOf(run, rec);
    if (k >= 0 && v.requestMs[static_cast<size_t>(k)] < 0)
      v.requestMs[static_cast<size_t>(k)] =
          Ms(rec.tEnd - run.outages[static_cast<size_t>(k)].tKill);
  }
  return v;
}

// Report: the run's totals, one line per kill, the arrivals' faults and the
// publications' results by code.
void Report(const CSetup& setup, const CRun& run, const vexa_e2e::CArrivals& counted,
            const CVerdict& v) {
  printf(
      "[ killed   ] %s: %zu kills under load, %zu publications (%d accepted), %zu requests "
      "(%d answered) in %lld ms\n",
      setup.pszName, run.outages.size(), run.pubs.size(), v.nAccepted, run.reqs.size(), v.nReqOk,
      Ms(run.tEnd - run.tBegin));
  // Times from the kill: the server back, deliveries flowing again, the
  // first request answered again.
  printf("[ killed   ] kill  node  down_ms  flowing_ms  request_ms | pub_fail  lost0\n");
  for (size_t k = 0; k < run.outages.size(); ++k) {
    const COutage& o = run.outages[k];
    printf("[ killed   ] %4zu  %4zu  %7lld  %10lld  %10lld | %8d  %5d\n", k + 1, o.nServer + 1,
           Ms(o.tRestart - o.tKill), o.bFlowing ? Ms(o.tFlowing - o.tKill) : -1, v.requestMs[k],
           v.failed[k + 1], v.lost[k + 1]);
  }
  printf(
      "[ killed   ] %s: lost0 (Publish returned 0, never arrived) %d, duplicated %d, reordered "
      "%d, corrupted %d, failed but arrived %d; longest request %lld ms (time-out %u), wrong "
      "replies %d\n",
      setup.pszName, v.nLost, counted.nDuplicated, counted.nReordered,
      counted.nCorrupted + counted.nUnknown, v.nFailedButArrived, v.llLongestReqMs,
      kRequestTimeoutMs, v.nWrongReply);
  std::map<uint32_t, int> codes;
  for (const CCallRecord& rec : run.pubs) ++codes[static_cast<uint32_t>(rec.nRet)];
  printf("[ killed   ] Publish results:");
  for (const auto& entry : codes) printf(" 0x%08X x %d", entry.first, entry.second);
  printf("\n");
}

// Which accepted publications are missing, and what the subscriber's bus
// wrote besides its deliveries (connection losses, renewals).
void DescribeLosses(const CRun& run, const std::vector<int>& arrivals, CHostProcess& subscriber) {
  std::string strRanges;
  int nFrom = -1;
  for (size_t i = 0; i <= run.pubs.size(); ++i) {
    bool bMissing = i < run.pubs.size() && run.pubs[i].nRet == VEXAEP_OK && arrivals[i] == 0;
    if (bMissing && nFrom < 0) nFrom = static_cast<int>(i);
    if (!bMissing && nFrom >= 0) {
      strRanges += " " + std::to_string(nFrom) + "-" + std::to_string(i - 1);
      nFrom = -1;
    }
  }
  printf("[ killed   ] lost:%s\n", strRanges.c_str());
  std::string strOut = subscriber.Output();
  size_t nPos = 0, nReceived = 0;
  while (nPos < strOut.size()) {
    size_t nEnd = strOut.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = strOut.size();
    std::string line = strOut.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    if (line.compare(0, 9, "received ") == 0) {
      ++nReceived;
      continue;
    }
    printf("[ killed   ] subscriber (after %zu deliveries): %s\n", nReceived, line.c_str());
  }
}

TEST_P(ServersKilled, UnderLoad) {
  const CSetup& setup = GetParam();
  CHostProcess subscriber, responder;
  ASSERT_TRUE(subscriber.Start(
      Args("sub", {"subscribe", kTopic, "--count", "100000000", "--timeout", "300000"}), Env(1)));
  ASSERT_TRUE(responder.Start(
      Args("serve", {"serve", kService, "--count", "100000000", "--timeout", "300000"}), Env(2)));
  ASSERT_TRUE(subscriber.WaitForLine("subscribed to", kDeadlineMs)) << subscriber.Output();
  ASSERT_TRUE(responder.WaitForLine("serving", kDeadlineMs)) << responder.Output();

  const CRun run = DriveKills(setup, subscriber);
  ASSERT_FALSE(run.bRestartFailed) << m_servers.Error();
  if (!run.strUnsteady.empty()) DescribeUnsteady(run, responder);
  ASSERT_EQ("", run.strUnsteady) << subscriber.Output();
  ASSERT_EQ(setup.kills.size(), run.outages.size());

  const vexa_e2e::CArrivals counted = vexa_e2e::CountArrivals(
      vexa_e2e::DeliveredPublications(subscriber.Output(), kTopic), run.pubs.size());
  const CVerdict v = Classify(run, counted.vecCount);
  Report(setup, run, counted, v);
  if (v.nLost > 0) DescribeLosses(run, counted.vecCount, subscriber);
  RecordProperty("publications_lost_with_success", std::to_string(v.nLost));

  for (size_t k = 0; k < run.outages.size(); ++k) {
    EXPECT_TRUE(run.outages[k].bFlowing) << "kill " << k + 1;
    EXPECT_TRUE(run.outages[k].bRequestOk) << "kill " << k + 1;
  }
  EXPECT_TRUE(run.bLastArrived) << subscriber.Output();
  EXPECT_EQ(0, counted.nCorrupted + counted.nUnknown);
  EXPECT_EQ(0, counted.nDuplicated);
  EXPECT_EQ(0, counted.nReordered);
  EXPECT_EQ(0, v.nWrongReply);
  if (setup.bDurable) {
    EXPECT_EQ(0, v.nLost);
  }
}

INSTANTIATE_TEST_SUITE_P(Bus, ServersKilled,
                         ::testing::Values(CSetup{"DurableOneServer", 1, true, {0, 0, 0, 0, 0}},
                                           CSetup{"DurableCluster", 3, true, {0, 1, 2}},
                                           CSetup{"CoreCluster", 3, false, {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<CSetup>& info) {
                           return info.param.pszName;
                         });

}  // namespace
