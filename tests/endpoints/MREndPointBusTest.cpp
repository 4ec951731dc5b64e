// The message-request endpoint as a class on a running proxy and the
// in-process stand-in bus. Deliveries are also handed to Callback directly
// from the test's thread, which, together with the stand-in's hold on
// Publish, fixes orders that the bus alone leaves to chance: a reply stored
// while its SyncSend is about to take it, and Uninitialize in that very
// moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MsgReqTestUtil.h"
#include "PrivateInstall.h"
#include "ScopeExit.h"
#include "VexacControl.h"
#include "bus/VexaEPProxy.h"
#include "endpoints/Envelope.h"
#include "endpoints/VexaMREndPointImpl.h"
#include "genlib/Base64.h"

using msgreq_test::MakeGuid;

namespace {

const GUID kNobody = MakeGuid(0x300);

const BYTE* U8(const char* psz) { return reinterpret_cast<const BYTE*>(psz); }

BYTE* ReplyDelivery(uint64_t unACTID, int32_t nRet, const std::string& payload, uint32_t* pdwLen) {
  GenLib::TSharedBytes sp;
  DWORD n = 0;
  Envelope::BuildReply(unACTID, nRet, reinterpret_cast<const BYTE*>(payload.data()),
                       static_cast<DWORD>(payload.size()), &sp, &n);
  BYTE* p = new BYTE[n + 1]();
  std::memcpy(p, sp.get(), n);
  *pdwLen = n;
  return p;
}

// Runs a function from inside the reply callback.
class CInsideReply : public IAsynSendCallback {
 public:
  std::function<void()> fn;
  void Callback(VEXAEP_RESULT, const unsigned char*, VEXAEP_DWORD, void*) override { fn(); }
};

class MREndPointBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_install = new vexa_test::CPrivateInstall();
    ASSERT_TRUE(s_install->Ok()) << s_install->Error();
    ASSERT_EQ(VEXAEP_OK, GenLib::CSingleton<CVexaEPProxy>::GetInstance()->Initialize());
    s_control = new vexa_test::CVexacControl(s_install->LibraryPath());
    ASSERT_TRUE(s_control->Ok());
  }
  static void TearDownTestSuite() {
    delete s_control;
    GenLib::CSingleton<CVexaEPProxy>::GetInstance()->Uninitialize();
    GenLib::CSingleton<CVexaEPProxy>::DestroyInstance();
    delete s_install;
  }
  static DWORD PublishCount() { return s_control->CallCount("Publish"); }
  static DWORD Subscriptions() {
    DWORD dwSubscriptions = 0;
    s_control->GetOpenHandles(nullptr, nullptr, nullptr, &dwSubscriptions);
    return dwSubscriptions;
  }
  // Waits until the bus has seen nCount publishes in all.
  static bool WaitForPublishes(DWORD nCount) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (PublishCount() < nCount) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The bytes of the last message on the bus, and its topic.
  static std::vector<BYTE> LastPublished(GUID* pTopic) {
    std::wstring wstrText = s_control->LastPublishedText(pTopic);
    BYTE abMsg[192];
    BYTE* pMsg = abMsg;
    DWORD dwLen = sizeof(abMsg);
    if (wstrText.empty() || GenLib::Base64DecodeW(wstrText, &pMsg, &dwLen) != 0) return {};
    return std::vector<BYTE>(abMsg, abMsg + dwLen);
  }
  void Deliver(const GUID& guid, uint64_t unACTID, const std::string& payload) {
    uint32_t dwLen = 0;
    BYTE* p = ReplyDelivery(unACTID, 0, payload, &dwLen);
    m_ep.Callback(guid, p, dwLen, nullptr);
  }

  static vexa_test::CPrivateInstall* s_install;
  static vexa_test::CVexacControl* s_control;
  CVexaMREndPointImpl m_ep;
};

vexa_test::CPrivateInstall* MREndPointBusTest::s_install = nullptr;
vexa_test::CVexacControl* MREndPointBusTest::s_control = nullptr;

// A reply stored while its SyncSend is still handing the request to the bus
// (the stand-in holds Publish), and Uninitialize in that very moment: the
// stored reply buffer is released with its entry, and the SyncSend, woken,
// fails without output. The endpoint is not initialised, so Uninitialize
// needs no work of the held proxy worker; replies go to Callback directly.
TEST_F(MREndPointBusTest, UninitializeReleasesAnAnsweredReplyAndTheWokenSendFails) {
  VEXAEP_RESULT nReplyRet = -1;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 77;
  std::atomic<int32_t> nResult{0};
  ASSERT_EQ(S_OK, s_control->Hold("Publish"));
  std::thread waiter([&] {
    nResult = m_ep.SyncSend(kNobody, U8("s"), 1, &nReplyRet, &pReply, &dwReplyLen,
                            0xFFFFFFFFu);  // ACT id 1
  });
  // After a failed ASSERT: the hold goes and Uninitialize ends the wait
  // without limit before the waiter is joined.
  vexa_test::CAtScopeExit join([&] {
    s_control->Release("Publish");
    if (!waiter.joinable()) return;
    m_ep.Uninitialize();
    waiter.join();
  });
  ASSERT_TRUE(s_control->WaitHeld("Publish", 10000));  // the entry of ACT id 1 exists
  Deliver(MakeGuid(0x399), 1, "stored");
  m_ep.Uninitialize();
  ASSERT_EQ(S_OK, s_control->Release("Publish"));
  waiter.join();
  EXPECT_EQ(VEXAEP_E_WAIT, nResult.load());
  EXPECT_EQ(-1, nReplyRet);
  EXPECT_EQ(nullptr, pReply);
  EXPECT_EQ(77u, dwReplyLen);
}

// A second reply with the same ACT id before SyncSend took the first one
// replaces it; the first buffer is released. Both arrive while the stand-in
// still holds the request's Publish.
TEST_F(MREndPointBusTest, SecondReplyForAnAnsweredRequestReplacesTheFirst) {
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  std::atomic<int32_t> nResult{-1};
  ASSERT_EQ(S_OK, s_control->Hold("Publish"));
  std::thread waiter([&] {
    nResult = m_ep.SyncSend(kNobody, U8("s"), 1, &nReplyRet, &pReply, &dwReplyLen, 10000);
  });
  // After a failed ASSERT the waiter is joined (it ends at its time-out)
  // before what it uses is destroyed.
  vexa_test::CAtScopeExit join([&] {
    s_control->Release("Publish");
    if (waiter.joinable()) waiter.join();
  });
  ASSERT_TRUE(s_control->WaitHeld("Publish", 10000));
  Deliver(MakeGuid(0x399), 1, "first");
  Deliver(MakeGuid(0x399), 1, "second");
  ASSERT_EQ(S_OK, s_control->Release("Publish"));
  waiter.join();
  ASSERT_EQ(VEXAEP_OK, nResult.load());
  EXPECT_EQ("second", std::string(reinterpret_cast<char*>(pReply), dwReplyLen));
  EXPECT_EQ(VEXAEP_OK, m_ep.Release(pReply));
}

// Every endpoint ID that Initialize subscribed is unsubscribed by the time
// the endpoint is gone, also the one a second Initialize left behind, and
// the receive IDs of a host that never called Uninitialize.
TEST_F(MREndPointBusTest, DestructionLeavesNoSubscriptionBehind) {
  DWORD dwBefore = Subscriptions();
  {
    // Declared first: it outlives the endpoint's receive subscriptions.
    class CNone : public IReceiveCallback {
      void Callback(const GUID&, const unsigned char*, VEXAEP_DWORD, void*, void*) override {}
    } none;
    CVexaMREndPointImpl ep;
    ASSERT_EQ(VEXAEP_OK, ep.Initialize());
    ASSERT_EQ(VEXAEP_OK, ep.Initialize());
    ASSERT_EQ(VEXAEP_OK, ep.Receive(MakeGuid(0x301), &none, nullptr));
    EXPECT_EQ(dwBefore + 3, Subscriptions());
    ep.Uninitialize();  // the current ID and the receive ID
    EXPECT_EQ(dwBefore + 1, Subscriptions());
    ASSERT_EQ(VEXAEP_OK, ep.Receive(MakeGuid(0x302), &none, nullptr));
    EXPECT_EQ(dwBefore + 2, Subscriptions());
  }
  EXPECT_EQ(dwBefore, Subscriptions());
}

// Reply builds its message from the context alone and publishes it on the
// requester's ID: the bytes as they reach the bus.
TEST_F(MREndPointBusTest, ReplyPublishesTheReplyOnTheRequestersId) {
  struct Case {
    const char* name;
    int32_t nRet;
    const char* pData;
    uint32_t dwDataLen;
    DWORD dwExpectedLen;
  };
  const Case cases[] = {
      {"two bytes", 7, "ok", 2, 50},
      {"empty", 0, nullptr, 0, 56},
      {"no pointer, four bytes", -3, nullptr, 4, 52},
  };
  const GUID requester = MakeGuid(0x310);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BYTE* pCtx = new BYTE[Envelope::kReplyCtxLen]();
    Envelope::PutU32(pCtx, 1);
    Envelope::PutGuid(pCtx + 4, requester);
    Envelope::PutU64(pCtx + 24, 0x1122334455667788ull);
    ASSERT_EQ(VEXAEP_OK, m_ep.Reply(c.nRet, U8(c.pData), c.dwDataLen, pCtx));

    GUID topic;
    std::vector<BYTE> msg = LastPublished(&topic);
    EXPECT_TRUE(msgreq_test::IsSameGuid(requester, topic));
    const DWORD dwLen = static_cast<DWORD>(msg.size());
    ASSERT_EQ(c.dwExpectedLen, dwLen);
    std::vector<BYTE> expected(dwLen, 0);
    Envelope::PutU32(expected.data(), 4);
    Envelope::PutU32(expected.data() + 8, 1);
    Envelope::PutU64(expected.data() + 16, 0x1122334455667788ull);
    Envelope::PutU32(expected.data() + 40, static_cast<uint32_t>(c.nRet));
    Envelope::PutU32(expected.data() + 44, c.dwDataLen);
    if (c.pData != nullptr) std::memcpy(expected.data() + 48, c.pData, c.dwDataLen);
    EXPECT_EQ(expected, msg);
  }
}

// What the sends put on the bus, on the destination's ID.
TEST_F(MREndPointBusTest, SendsPublishTheirMessagesOnTheDestination) {
  ASSERT_EQ(VEXAEP_OK, m_ep.Initialize());
  const GUID dest = MakeGuid(0x320);
  GUID topic;
  ASSERT_EQ(VEXAEP_OK, m_ep.AsynSend(dest, U8("abc"), 3));
  std::vector<BYTE> oneWay = LastPublished(&topic);
  EXPECT_TRUE(msgreq_test::IsSameGuid(dest, topic));
  EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}), oneWay);

  CInsideReply never;
  never.fn = [] { ADD_FAILURE(); };
  ASSERT_EQ(VEXAEP_OK, m_ep.AsynSend(dest, U8("abc"), 3, &never, nullptr));
  std::vector<BYTE> request = LastPublished(&topic);
  EXPECT_TRUE(msgreq_test::IsSameGuid(dest, topic));
  std::vector<BYTE> expected(63, 0);
  expected[0] = 3;
  expected[8] = 1;
  Envelope::PutGuid(expected.data() + 12, m_ep.GetID());
  expected[32] = 1;  // the first ACT id
  expected[56] = 3;
  expected[60] = 'a';
  expected[61] = 'b';
  expected[62] = 'c';
  EXPECT_EQ(expected, request);
  m_ep.Uninitialize();
}

}  // namespace
