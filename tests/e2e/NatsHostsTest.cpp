// Hosts in separate processes sharing one bus through nats-server: vexahost
// processes talking to each other, the failures a user meets (no server, a
// wrong URL, a payload over the server's maximum), and recovery after the
// server is killed and restarted on the same port, by the modules' own
// health checks and without restarting any host.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "NatsModule.h"
#include "NatsServer.h"
#include "PrivateInstall.h"

namespace {

using vexa_e2e::CHostProcess;
using vexa_e2e::CNatsServer;
typedef std::chrono::steady_clock Clock;

const char kTopic[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
const char kService[] = "{0F3C2A10-4B5D-4E6F-8A9B-0C1D2E3F4A5B}";
const GUID kTopicGuid = {
    0x6B29FC40u, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
const GUID kServiceGuid = {
    0x0F3C2A10u, 0x4B5D, 0x4E6F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};

std::string RedactUrlForTrace(const std::string& strUrl) {
  size_t at = strUrl.rfind('@');
  return at == std::string::npos ? strUrl : "nats://***" + strUrl.substr(at);
}

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One private install for the suite (children inherit VEXAEP_REGISTRY) and
// one nats-server per test.
class NatsHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_install = new vexa_test::CPrivateInstall(); }
  static void TearDownTestSuite() {
    delete s_install;
    s_install = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_install->Ok()) << s_install->Error();
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
  }

  std::vector<std::string> Env() const { return {"TAVROVEXAC_URL=" + m_server.Url()}; }
  // Host arguments with a module log of its own in the install folder.
  static std::vector<std::string> Args(const std::string& strLog, std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"--module-log", s_install->Folder() + "/" + strLog + ".log"});
    return rest;
  }

  static vexa_test::CPrivateInstall* s_install;
  CNatsServer m_server;
};

vexa_test::CPrivateInstall* NatsHosts::s_install = nullptr;

TEST_F(NatsHosts, PublishAndSubscribeBetweenTwoHosts) {
  CHostProcess subscriber, publisher;
  ASSERT_TRUE(subscriber.Start(
      Args("sub", {"subscribe", kTopic, "--count", "3", "--timeout", "10000"}), Env()));
  ASSERT_TRUE(subscriber.WaitForLine("subscribed to", 10000)) << subscriber.Output();
  ASSERT_TRUE(publisher.Start(Args("pub", {"publish", kTopic, "grüße ✓ over NATS", "--count", "3"}),
                              Env()));
  EXPECT_EQ(0, publisher.WaitExit(15000)) << publisher.Output();
  EXPECT_EQ(0, subscriber.WaitExit(15000)) << subscriber.Output();
  EXPECT_EQ(3u, subscriber.CountLines(std::string("on ") + kTopic + ": grüße ✓ over NATS"))
      << subscriber.Output();
}

TEST_F(NatsHosts, RequestAndReplyBetweenTwoHosts) {
  CHostProcess responder, requester;
  ASSERT_TRUE(responder.Start(
      Args("serve", {"serve", kService, "--count", "2", "--timeout", "10000"}), Env()));
  ASSERT_TRUE(responder.WaitForLine("serving", 10000)) << responder.Output();
  ASSERT_TRUE(requester.Start(
      Args("req", {"request", kService, "ping", "--count", "2", "--timeout", "3000"}), Env()));
  EXPECT_EQ(0, requester.WaitExit(15000)) << requester.Output();
  EXPECT_EQ(0, responder.WaitExit(15000)) << responder.Output();
  EXPECT_EQ(2u, requester.CountLines("reply 0x00000000 10 bytes: echo: ping"))
      << requester.Output();
  EXPECT_EQ(2u, responder.CountLines("request 4 bytes: ping")) << responder.Output();
}

// Base64 makes 800 000 bytes some 1.07 MB of text, past the server's 1 MB.
TEST_F(NatsHosts, PayloadOverTheServersMaximumFailsPublish) {
  std::string strFile = s_install->Folder() + "/big.bin";
  {
    std::ofstream out(strFile, std::ios::binary);
    out << std::string(800000, 'x');
  }
  CHostProcess publisher;
  ASSERT_TRUE(publisher.Start(Args("big", {"publish", kTopic, "@" + strFile}), Env()));
  EXPECT_EQ(3, publisher.WaitExit(15000)) << publisher.Output();
  EXPECT_EQ(1u, publisher.CountLines("publish 1 failed: 0xE0010018")) << publisher.Output();
  EXPECT_LE(1u, publisher.CountLines("exceeds the server's maximum payload")) << publisher.Output();
}

struct BadBus {
  const char* pszName;
  std::string (*url)(int nFreePort);
  const char* pszExtraEnv;  // NAME=value, or null
  const char* pszStandInLine;
};

std::string FreeUrl(int nPort) { return "nats://127.0.0.1:" + std::to_string(nPort); }

TEST_F(NatsHosts, NoUsableServerFailsTheStartCleanly) {
  const BadBus cases[] = {
      {"no server on the port", FreeUrl, nullptr, "no NATS connection to nats://127.0.0.1:"},
      {"not a NATS URL", [](int) { return std::string("http://127.0.0.1:4222"); }, nullptr,
       "names no nats:// or tls:// server"},
      {"password in the URL",
       [](int nPort) { return "nats://user:s3cret@127.0.0.1:" + std::to_string(nPort); }, nullptr,
       "no NATS connection to nats://***@127.0.0.1:"},
      {"missing credentials file", FreeUrl, "TAVROVEXAC_CREDS=/nonexistent/s3cret.creds",
       "TAVROVEXAC_CREDS names a file that cannot be read"},
      {"missing CA file", FreeUrl, "TAVROVEXAC_TLS_CA=/nonexistent/ca.pem",
       "TAVROVEXAC_TLS_CA names a file that cannot be read"},
  };
  for (const BadBus& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<std::string> env = {"TAVROVEXAC_URL=" + c.url(CNatsServer::FreePort())};
    if (c.pszExtraEnv != nullptr) env.push_back(c.pszExtraEnv);
    CHostProcess host;
    ASSERT_TRUE(host.Start(Args("bad", {"publish", kTopic, "x"}), env));
    EXPECT_EQ(2, host.WaitExit(15000)) << host.Output();
    EXPECT_EQ(1u, host.CountLines("InitializeDll failed: 0xE0010007")) << host.Output();
    EXPECT_EQ(1u, host.CountLines(c.pszStandInLine)) << host.Output();
    if (c.pszExtraEnv == nullptr) {  // a password in the URL is never printed
      EXPECT_EQ(0u, host.CountLines("s3cret")) << host.Output();
    }
  }
}

// A server that wants a user and password refuses a client without them or
// with a wrong one, and takes one whose URL carries the right ones; the
// password is never printed.
TEST_F(NatsHosts, ServerThatRefusesTheClientFailsTheStart) {
  CNatsServer guarded;
  ASSERT_TRUE(guarded.Start(0, {"--user", "vexa", "--pass", "s3cret"})) << guarded.Error();
  const std::string strHostPort = "127.0.0.1:" + std::to_string(guarded.Port());
  struct Case {
    std::string strUrl;
    int nExit;
  } cases[] = {
      {"nats://" + strHostPort, 2},
      {"nats://vexa:wr0ng-s3cret@" + strHostPort, 2},
      {"nats://vexa:s3cret@" + strHostPort, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RedactUrlForTrace(c.strUrl));
    CHostProcess host;
    ASSERT_TRUE(host.Start(Args("auth", {"publish", kTopic, "x"}), {"TAVROVEXAC_URL=" + c.strUrl}));
    EXPECT_EQ(c.nExit, host.WaitExit(15000)) << host.Output();
    EXPECT_EQ(c.nExit == 0 ? 0u : 1u, host.CountLines("(connect: Authentication Violation)"))
        << host.Output();
    EXPECT_EQ(0u, host.CountLines("s3cret")) << host.Output();
  }
}

// A server that speaks only TLS takes a host that verifies it with the CA
// named by TAVROVEXAC_TLS_CA, and no host without it.
TEST_F(NatsHosts, TlsServerTakesTheHostThatTrustsItsCa) {
  const std::string strTls = VEXA_E2E_TLS_DIR;
  CNatsServer secure;
  ASSERT_TRUE(secure.Start(
      0, {"--tls", "--tlscert", strTls + "/server.pem", "--tlskey", strTls + "/server-key.pem"}))
      << secure.Error();
  const std::string strUrl = "tls://127.0.0.1:" + std::to_string(secure.Port());
  struct Case {
    std::vector<std::string> env;
    int nExit;
  } cases[] = {
      {{"TAVROVEXAC_URL=" + strUrl, "TAVROVEXAC_TLS_CA=" + strTls + "/ca.pem"}, 0},
      {{"TAVROVEXAC_URL=" + strUrl}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    CHostProcess host;
    ASSERT_TRUE(host.Start(Args("tls", {"publish", kTopic, "x"}), c.env));
    EXPECT_EQ(c.nExit, host.WaitExit(15000)) << host.Output();
    EXPECT_EQ(c.nExit == 0 ? 1u : 0u, host.CountLines("published 1")) << host.Output();
    EXPECT_EQ(c.nExit == 0 ? 0u : 1u, host.CountLines("(connect: SSL Error)")) << host.Output();
  }
}

// This process is the publishing and requesting host; a subscriber and a
// responder run as vexahost processes. The server is killed and restarted
// on its port while all three keep running.
class NatsRecovery : public NatsHosts {
 protected:
  void SetUp() override {
    NatsHosts::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ("", m_module.Start(m_server.Url()));
  }
  void TearDown() override { m_module.Stop(); }

  int32_t Publish(const std::string& strText) {
    return m_module.PS()->Publish(kTopicGuid,
                                  reinterpret_cast<const unsigned char*>(strText.data()),
                                  static_cast<uint32_t>(strText.size()));
  }
  int32_t Request(const std::string& strText, uint32_t dwTimeoutMs, std::string* pstrReply) {
    VEXAEP_RESULT nReplyRet = -1;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    int32_t nRet = m_module.MR()->SyncSend(
        kServiceGuid, reinterpret_cast<const unsigned char*>(strText.data()),
        static_cast<uint32_t>(strText.size()), &nReplyRet, &pReply, &dwReplyLen, dwTimeoutMs);
    if (nRet == VEXAEP_OK) {
      pstrReply->assign(reinterpret_cast<const char*>(pReply), dwReplyLen);
      m_module.MR()->Release(pReply);
    }
    return nRet;
  }

  vexa_e2e::CNatsModule m_module;
};

TEST_F(NatsRecovery, HostsReceiveAgainAfterTheServerRestarts) {
  CHostProcess subscriber, responder;
  ASSERT_TRUE(subscriber.Start(
      Args("rsub", {"subscribe", kTopic, "--count", "1000000", "--timeout", "60000"}), Env()));
  ASSERT_TRUE(responder.Start(
      Args("rserve", {"serve", kService, "--count", "1000000", "--timeout", "60000"}), Env()));
  ASSERT_TRUE(subscriber.WaitForLine("subscribed to", 10000)) << subscriber.Output();
  ASSERT_TRUE(responder.WaitForLine("serving", 10000)) << responder.Output();

  ASSERT_EQ(VEXAEP_OK, Publish("before"));
  ASSERT_TRUE(subscriber.WaitForLine(": before", 5000)) << subscriber.Output();
  std::string strReply;
  ASSERT_EQ(VEXAEP_OK, Request("ping", 3000, &strReply));
  EXPECT_EQ("echo: ping", strReply);

  int nPort = m_server.Port();
  m_server.Stop();

  // The client notices the closed socket at once; a publication made once
  // it has is refused with the bus failure code, never dropped in silence.
  int32_t nOutage = VEXAEP_OK;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (nOutage == VEXAEP_OK && Clock::now() < deadline) nOutage = Publish("during");
  EXPECT_EQ(VEXAEP_E_BUS, nOutage);
  EXPECT_NE(VEXAEP_OK, Request("lost", 300, &strReply));

  ASSERT_TRUE(m_server.Start(nPort)) << m_server.Error();
  auto restarted = Clock::now();

  long long llSubscriberMs = -1;
  while (llSubscriberMs < 0 && MsSince(restarted) < 10000) {
    Publish("after");  // fails until this host's own bus is back
    if (subscriber.WaitForLine(": after", 50)) llSubscriberMs = MsSince(restarted);
  }
  long long llRequestMs = -1;
  while (llRequestMs < 0 && MsSince(restarted) < 10000)
    if (Request("again", 200, &strReply) == VEXAEP_OK) llRequestMs = MsSince(restarted);

  printf(
      "[ recovery ] after the server restart: the subscriber host receives again after %lld ms, "
      "a request succeeds again after %lld ms\n",
      llSubscriberMs, llRequestMs);
  RecordProperty("subscriber_recovery_ms", std::to_string(llSubscriberMs));
  RecordProperty("request_recovery_ms", std::to_string(llRequestMs));
  EXPECT_LE(0, llSubscriberMs) << subscriber.Output();
  EXPECT_LE(0, llRequestMs) << responder.Output();
  EXPECT_EQ("echo: again", strReply);
  EXPECT_EQ(0u, subscriber.CountLines(": during"));
  EXPECT_LE(1u, subscriber.CountLines("tavrovexac: lost the NATS connection"))
      << subscriber.Output();
}

}  // namespace
