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

  std::vector<std::string> m_env;  // the durable settings; putenv keeps pointers into it
  vexa_test::CPrivateInstall m_install;
  CJsServers m_servers;
  vexa_e2e::CNatsModule m_module;
};

TEST_P(ServersKilled, UnderLoad) {
  const CSetup& setup = GetParam();
  CHostProcess subscriber, responder;
  ASSERT_TRUE(subscriber.Start(
      Args("sub", {"subscribe", kTopic, "--count", "100000000", "--timeout", "300000"}), Env(1)));
  ASSERT_TRUE(responder.Start(
      Args("serve", {"serve", kService, "--count", "100000000", "--timeout", "300000"}), Env(2)));
  ASSERT_TRUE(subscriber.WaitForLine("subscribed to", kDeadlineMs)) << subscriber.Output();
  ASSERT_TRUE(responder.WaitForLine("serving", kDeadlineMs)) << responder.Output();

  std::vector<COutage> outages;
  bool bRestartFailed = false, bLastArrived = false;
  std::string strUnsteady;
  std::vector<CCallRecord> pubs, reqs;
  Clock::time_point tBegin = Clock::now(), tEnd;
  {
    vexa_test::CStdoutCapture quiet;  // the module's trace lines, thousands of them
    CRestartLoad load(m_module.PS(), m_module.MR(), kTopicGuid, kServiceGuid, kPublishEveryMs,
                      kRequestEveryMs, kRequestTimeoutMs);
    load.Start();
    for (size_t k = 0; k <= setup.kills.size() && !bRestartFailed; ++k) {
      size_t nNow = subscriber.CountLines("received ");
      if (!subscriber.WaitForLines("received ", nNow + kSteadyDeliveries, kDeadlineMs))
        strUnsteady = "no steady deliveries after kill " + std::to_string(k);
      else if (!load.WaitForRequestOk(Clock::now(), kDeadlineMs))
        strUnsteady = "no request answered after kill " + std::to_string(k);
      if (!strUnsteady.empty() || k == setup.kills.size()) break;
      COutage o;
      o.nServer = setup.kills[k];
      size_t nAtKill = subscriber.CountLines("received ");
      o.tKill = Clock::now();
      m_servers.Kill(o.nServer);
      // In a cluster deliveries may flow again while the node is still down.
      o.bFlowing = subscriber.WaitForLines("received ", nAtKill + kFlowingAgain, kOutageMs);
      o.tFlowing = Clock::now();
      std::this_thread::sleep_until(o.tKill + std::chrono::milliseconds(kOutageMs));  // the outage
      bRestartFailed = !m_servers.Restart(o.nServer);
      o.tRestart = Clock::now();
      if (!o.bFlowing) {
        o.bFlowing = subscriber.WaitForLines("received ", nAtKill + kFlowingAgain, kDeadlineMs);
        o.tFlowing = Clock::now();
      }
      o.bRequestOk = load.WaitForRequestOk(o.tKill, kDeadlineMs);
      outages.push_back(o);
    }
    load.Stop();
    tEnd = Clock::now();
    pubs = load.Publications();
    reqs = load.Requests();
    const int nLastOk = vexa_e2e::LastAccepted(pubs);
    bLastArrived =
        nLastOk >= 0 &&
        subscriber.WaitForLine(": " + vexa_e2e::NumberedPayload("pub", nLastOk), kDeadlineMs);
  }
  ASSERT_FALSE(bRestartFailed) << m_servers.Error();
  if (!strUnsteady.empty()) {
    std::map<uint32_t, int> recent;
    for (size_t i = reqs.size() > 50 ? reqs.size() - 50 : 0; i < reqs.size(); ++i)
      ++recent[static_cast<uint32_t>(reqs[i].nRet)];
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
    fprintf(stderr, "requests made %zu\n", reqs.size());
  }
  ASSERT_EQ("", strUnsteady) << subscriber.Output();
  ASSERT_EQ(setup.kills.size(), outages.size());

  const vexa_e2e::CArrivals counted = vexa_e2e::CountArrivals(
      vexa_e2e::DeliveredPublications(subscriber.Output(), kTopic), pubs.size());
  const std::vector<int>& arrivals = counted.vecCount;
  const int nCorrupted = counted.nCorrupted + counted.nUnknown;
  const int nDuplicated = counted.nDuplicated;
  const int nReordered = counted.nReordered;
  // Each call counts for the last kill before its end.
  auto OutageOf = [&](const CCallRecord& rec) {
    int nOutage = -1;
    for (size_t k = 0; k < outages.size(); ++k)
      if (rec.tEnd >= outages[k].tKill) nOutage = static_cast<int>(k);
    return nOutage;
  };
  std::vector<int> lost(outages.size() + 1, 0), failed(outages.size() + 1, 0);
  int nAccepted = 0, nLost = 0, nFailedButArrived = 0;
  for (const CCallRecord& rec : pubs) {
    size_t k = static_cast<size_t>(OutageOf(rec) + 1);  // 0: before the first kill
    bool bArrived = arrivals[static_cast<size_t>(rec.nNumber)] > 0;
    if (rec.nRet != VEXAEP_OK) {
      ++failed[k];
      nFailedButArrived += bArrived;
      continue;
    }
    ++nAccepted;
    if (!bArrived) {
      ++nLost;
      ++lost[k];
    }
  }
  long long llLongestReqMs = 0;
  int nReqOk = 0, nWrongReply = 0;
  for (const CCallRecord& rec : reqs) {
    llLongestReqMs = std::max(llLongestReqMs, Ms(rec.tEnd - rec.tStart));
    if (rec.nRet != VEXAEP_OK) continue;
    ++nReqOk;
    nWrongReply += !rec.bReplyOk;
    int k = OutageOf(rec);
    if (k >= 0 && outages[static_cast<size_t>(k)].llRequestMs < 0)
      outages[static_cast<size_t>(k)].llRequestMs =
          Ms(rec.tEnd - outages[static_cast<size_t>(k)].tKill);
  }

  printf(
      "[ killed   ] %s: %zu kills under load, %zu publications (%d accepted), %zu requests "
      "(%d answered) in %lld ms\n",
      setup.pszName, outages.size(), pubs.size(), nAccepted, reqs.size(), nReqOk,
      Ms(tEnd - tBegin));
  // Times from the kill: the server back, deliveries flowing again, the
  // first request answered again.
  printf("[ killed   ] kill  node  down_ms  flowing_ms  request_ms | pub_fail  lost0\n");
  for (size_t k = 0; k < outages.size(); ++k) {
    const COutage& o = outages[k];
    printf("[ killed   ] %4zu  %4zu  %7lld  %10lld  %10lld | %8d  %5d\n", k + 1, o.nServer + 1,
           Ms(o.tRestart - o.tKill), o.bFlowing ? Ms(o.tFlowing - o.tKill) : -1, o.llRequestMs,
           failed[k + 1], lost[k + 1]);
    EXPECT_TRUE(o.bFlowing) << "kill " << k + 1;
    EXPECT_TRUE(o.bRequestOk) << "kill " << k + 1;
  }
  printf(
      "[ killed   ] %s: lost0 (Publish returned 0, never arrived) %d, duplicated %d, reordered "
      "%d, corrupted %d, failed but arrived %d; longest request %lld ms (time-out %u), wrong "
      "replies %d\n",
      setup.pszName, nLost, nDuplicated, nReordered, nCorrupted, nFailedButArrived, llLongestReqMs,
      kRequestTimeoutMs, nWrongReply);
  std::map<uint32_t, int> codes;
  for (const CCallRecord& rec : pubs) ++codes[static_cast<uint32_t>(rec.nRet)];
  printf("[ killed   ] Publish results:");
  for (const auto& entry : codes) printf(" 0x%08X x %d", entry.first, entry.second);
  printf("\n");
  RecordProperty("publications_lost_with_success", std::to_string(nLost));
  if (nLost > 0) {
    // Which accepted publications are missing, and what the subscriber's
    // bus wrote besides its deliveries (connection losses, renewals).
    std::string strRanges;
    int nFrom = -1;
    for (size_t i = 0; i <= pubs.size(); ++i) {
      bool bMissing = i < pubs.size() && pubs[i].nRet == VEXAEP_OK && arrivals[i] == 0;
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

  EXPECT_TRUE(bLastArrived) << subscriber.Output();
  EXPECT_EQ(0, nCorrupted);
  EXPECT_EQ(0, nDuplicated);
  EXPECT_EQ(0, nReordered);
  EXPECT_EQ(0, nWrongReply);
  if (setup.bDurable) {
    EXPECT_EQ(0, nLost);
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
