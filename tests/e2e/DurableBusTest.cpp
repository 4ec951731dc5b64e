// The durable bus (TAVROVEXAC_DURABLE=1) through the module's exports, over
// a nats-server with JetStream that the test starts. js_tool, a plain NATS
// client in a process of its own, plays a foreign host (it publishes as the
// module would) and the operator (it makes streams and reads their state).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JetStreamServers.h"
#include "NatsModule.h"
#include "PrivateInstall.h"
#include "RecordingSubscriber.h"
#include "StdoutCapture.h"
#include "VexacControl.h"

namespace {

using vexa_e2e::CJsServers;
using vexa_e2e::RunJsTool;

const GUID kTopic = {0x7A3E0C11u, 0x24B9, 0x4D6E, {0x8F, 0x10, 0x5C, 0x2B, 0x91, 0xA4, 0x3E, 0x07}};
const GUID kService = {
    0x7A3E0C12u, 0x24B9, 0x4D6E, {0x8F, 0x10, 0x5C, 0x2B, 0x91, 0xA4, 0x3E, 0x08}};
const int kDeadlineMs = 15000;
const std::chrono::milliseconds kDeadline(kDeadlineMs);
const int32_t kBusFailed = static_cast<int32_t>(0xE0010018);
const int32_t kTimedOut = static_cast<int32_t>(0xE0010019);

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Sets an environment variable for its life.
class CEnv {
 public:
  CEnv(const char* pszName, const std::string& strValue) : m_strName(pszName) {
    setenv(pszName, strValue.c_str(), 1);
  }
  ~CEnv() { unsetenv(m_strName.c_str()); }
  CEnv(const CEnv&) = delete;
  CEnv& operator=(const CEnv&) = delete;

 private:
  std::string m_strName;
};

const char kPrefix[] = "durable #";
std::string Numbered(int n) { return kPrefix + std::to_string(n); }

class DurableBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    ASSERT_TRUE(m_servers.Start(1)) << m_servers.Error();
  }
  void TearDown() override {
    vexa_test::CStdoutCapture quiet;
    m_module.Stop();
  }

  std::string StartModule() {
    vexa_test::CStdoutCapture quiet;  // the module's trace lines
    return m_module.Start(m_servers.Urls());
  }
  // Publications of a foreign host, strPrefix<n> for n in [nFirst, nLast],
  // stored before this returns.
  void ForeignPublish(const std::string& strPrefix, int nFirst = 1, int nLast = 1) {
    ASSERT_EQ(0, RunJsTool({m_servers.Urls(), "publish", vexa_e2e::TopicSubject(kTopic), strPrefix,
                            std::to_string(nFirst), std::to_string(nLast)}))
        << strPrefix;
  }
  // An operator's stream.
  bool MakeStream(const std::string& strMaxMsgs, const std::string& strSubjects) {
    return RunJsTool({m_servers.Urls(), "stream", "VEXA", "1", strMaxMsgs, "1", strSubjects,
                      std::to_string(kDeadlineMs)}) == 0;
  }

  CEnv m_durable{"TAVROVEXAC_DURABLE", "1"};
  vexa_test::CPrivateInstall m_install;
  CJsServers m_servers;
  vexa_test::CRecordingSubscriber m_collector;  // outlives the module's subscriptions
  vexa_e2e::CNatsModule m_module;
};

TEST_F(DurableBus, PublishSucceedsOnlyForWhatTheServerStored) {
  // An operator's stream that refuses a third message.
  ASSERT_TRUE(MakeStream("2", "vexa.>"));
  ASSERT_EQ("", StartModule());
  const int32_t expected[] = {VEXAEP_OK, VEXAEP_OK, kBusFailed};
  for (int i = 0; i < 3; ++i) {
    std::string strPayload = Numbered(i);
    vexa_test::CStdoutCapture quiet;
    EXPECT_EQ(expected[i], m_module.PS()->Publish(kTopic, Bytes(strPayload),
                                                  static_cast<uint32_t>(strPayload.size())))
        << "publication " << i;
  }
  std::string strCount;
  EXPECT_EQ(0, RunJsTool({m_servers.Urls(), "messages", "VEXA"}, &strCount));
  EXPECT_EQ("2\n", strCount);
}

TEST_F(DurableBus, TheBusDoesNotOpenOnAStreamItCannotUse) {
  // A stream of that name exists but stores other subjects.
  ASSERT_TRUE(MakeStream("0", "other.>"));
  EXPECT_EQ("InitializeDll returned 0xE0010007", StartModule());
}

TEST_F(DurableBus, ASubscriptionGetsOnlyWhatIsPublishedWhileItStands) {
  ASSERT_EQ("", StartModule());
  IVexaPSEndPoint* pPS = m_module.PS();
  ForeignPublish("before ");
  ASSERT_EQ(VEXAEP_OK, pPS->Subscribe(kTopic, &m_collector, nullptr));
  ForeignPublish("foreign while subscribed ");
  ASSERT_EQ(VEXAEP_OK, pPS->Publish(kTopic, Bytes("own"), 3));
  ASSERT_TRUE(m_collector.WaitForText("own", kDeadline));
  ASSERT_EQ(VEXAEP_OK, pPS->Unsubscribe(kTopic));
  ForeignPublish("while unsubscribed ");
  ASSERT_EQ(VEXAEP_OK, pPS->Subscribe(kTopic, &m_collector, nullptr));
  ForeignPublish("after ");
  ASSERT_TRUE(m_collector.WaitForText("after 1", kDeadline));
  EXPECT_EQ((std::vector<std::string>{"foreign while subscribed 1", "own", "after 1"}),
            m_collector.Texts());
}

TEST_F(DurableBus, AfterTheServerDiedTheSubscriptionResumesRightAfterItsLastDelivery) {
  ASSERT_EQ("", StartModule());
  ASSERT_EQ(VEXAEP_OK, m_module.PS()->Subscribe(kTopic, &m_collector, nullptr));
  const int kBefore = 20, kTotal = 120;
  ForeignPublish(kPrefix, 1, kBefore);
  ASSERT_TRUE(m_collector.WaitForText(Numbered(kBefore), kDeadline));
  {
    vexa_test::CStdoutCapture quiet;  // the module's failure lines while it recovers
    vexa_test::CVexacControl control(m_install.LibraryPath());
    ASSERT_TRUE(control.Ok());
    // The module's recovery waits in OpenBus until the foreign host has
    // stored the rest: all of it lies between the subscriptions.
    control.Hold("OpenBus");
    m_servers.Kill(0);
    ASSERT_TRUE(m_servers.Restart(0)) << m_servers.Error();
    ASSERT_TRUE(control.WaitHeld("OpenBus", kDeadlineMs));
    ForeignPublish(kPrefix, kBefore + 1, kTotal);
    control.Release("OpenBus");
    ASSERT_TRUE(m_collector.WaitForText(Numbered(kTotal), kDeadline));
  }
  std::vector<std::string> expected;
  for (int n = 1; n <= kTotal; ++n) expected.push_back(Numbered(n));
  EXPECT_EQ(expected, m_collector.Texts());  // each once, in order
}

TEST_F(DurableBus, WhatWaitedForDeliveryWhenTheServerDiedArrivesThroughTheRenewal) {
  ASSERT_EQ("", StartModule());
  ASSERT_EQ(VEXAEP_OK, m_module.PS()->Subscribe(kTopic, &m_collector, nullptr));
  const int kBefore = 20, kQueued = 60, kTotal = 100;
  ForeignPublish(kPrefix, 1, kBefore);
  ASSERT_TRUE(m_collector.WaitForText(Numbered(kBefore), kDeadline));
  {
    vexa_test::CStdoutCapture quiet;  // the module's failure lines while it recovers
    vexa_test::CVexacControl control(m_install.LibraryPath());
    ASSERT_TRUE(control.Ok());
    // Texts the subscription took from the server wait in the library's
    // delivery queue while the server dies; they find no sink until the
    // module's renewal, which waits in OpenBus, has subscribed again.
    control.Hold(VEXACCTL_DELIVERY);
    ForeignPublish(kPrefix, kBefore + 1, kQueued);
    ASSERT_TRUE(control.WaitHeld(VEXACCTL_DELIVERY, kDeadlineMs));
    control.Hold("OpenBus");
    m_servers.Kill(0);
    ASSERT_TRUE(m_servers.Restart(0)) << m_servers.Error();
    ASSERT_TRUE(control.WaitHeld("OpenBus", kDeadlineMs));
    control.Release(VEXACCTL_DELIVERY);
    EXPECT_TRUE(control.WaitIdle(kDeadlineMs));
    ForeignPublish(kPrefix, kQueued + 1, kTotal);
    control.Release("OpenBus");
    ASSERT_TRUE(m_collector.WaitForText(Numbered(kTotal), kDeadline));
  }
  std::vector<std::string> expected;
  for (int n = 1; n <= kTotal; ++n) expected.push_back(Numbered(n));
  EXPECT_EQ(expected, m_collector.Texts());  // each once, in order
}

// Answers a request only after its requester has given up on it.
class CSlowFirstResponder : public IReceiveCallback {
 public:
  IVexaMREndPoint* pEndPoint = nullptr;
  void Callback(const GUID&, const unsigned char* pData, uint32_t dwLen, void* pReplyCtx,
                void*) override {
    std::string strReply = "re:" + std::string(reinterpret_cast<const char*>(pData), dwLen);
    if (strReply == "re:slow")  // a responder that is busy elsewhere
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * kShortTimeoutMs));
    pEndPoint->Reply(VEXAEP_OK, Bytes(strReply), static_cast<uint32_t>(strReply.size()), pReplyCtx);
  }
  static const uint32_t kShortTimeoutMs = 200;
};

TEST_F(DurableBus, ALateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
  ASSERT_EQ("", StartModule());
  IVexaMREndPoint* pMR = m_module.MR();
  CSlowFirstResponder responder;
  responder.pEndPoint = pMR;
  ASSERT_EQ(VEXAEP_OK, pMR->Receive(kService, &responder, nullptr));
  struct {
    const char* pszRequest;
    uint32_t dwTimeoutMs;
    int32_t nExpected;
    const char* pszReply;
  } const cases[] = {
      {"slow", CSlowFirstResponder::kShortTimeoutMs, kTimedOut, nullptr},
      {"quick", 10000, VEXAEP_OK, "re:quick"},
  };
  for (const auto& c : cases) {
    std::string strRequest = c.pszRequest;
    int32_t nReplyRet = -1;
    unsigned char* pReply = nullptr;
    uint32_t dwReplyLen = 0;
    vexa_test::CStdoutCapture quiet;
    EXPECT_EQ(c.nExpected,
              pMR->SyncSend(kService, Bytes(strRequest), static_cast<uint32_t>(strRequest.size()),
                            &nReplyRet, &pReply, &dwReplyLen, c.dwTimeoutMs))
        << strRequest;
    if (c.pszReply != nullptr && pReply != nullptr) {
      EXPECT_EQ(c.pszReply, std::string(reinterpret_cast<const char*>(pReply), dwReplyLen));
    }
    if (pReply != nullptr) pMR->Release(pReply);
  }
  pMR->Unreceive(kService);
}

}  // namespace
