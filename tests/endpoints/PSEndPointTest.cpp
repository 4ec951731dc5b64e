// The publish/subscribe endpoint on its own, with the proxy not running:
// argument checks, the subscription table, delivery routing and the release
// of every delivered buffer (the asan build checks the releases).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "PSTestSupport.h"
#include "StdoutCapture.h"
#include "bus/VexaEPProxy.h"
#include "endpoints/VexaPSEndPointImpl.h"

namespace {

using namespace pubsub_test;

// Log lines as they are written: level 0 lines carry the function name.
std::string L0(const std::string& fn, const std::string& msg) {
  return "[TID:*][ORSK_LOG][CVexaPSEndPointImpl::" + fn + "]" + msg;
}
std::string L3(const std::string& msg) { return "[TID:*][ORSK_LOG]" + msg; }

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class PSEndPointTest : public ::testing::Test {
 protected:
  // The proxy exists but does not run, as between a module start that failed
  // and its stop: the endpoint's calls reach it and it refuses them.
  void SetUp() override { ASSERT_NE(nullptr, GenLib::CSingleton<CVexaEPProxy>::GetInstance()); }
  void TearDown() override {
    ep.reset();
    GenLib::CSingleton<CVexaEPProxy>::DestroyInstance();
  }
  // Subscribes while the proxy is down: the proxy refuses, the entry stays.
  void SubscribeDown(const GUID& topic, ISubscribeCallback* pSub, void* pCtx) {
    ASSERT_EQ(VEXAEP_E_NOTRUNNING, ep->Subscribe(topic, pSub, pCtx));
  }

  std::unique_ptr<CVexaPSEndPointImpl> ep = std::make_unique<CVexaPSEndPointImpl>();
  RecordingSubscriber sub;
  const std::string idText = "{5A5A0001-1234-5678-9ABC-DEF011223301}";
};

TEST_F(PSEndPointTest, InitializeReportsProxyNotRunning) {
  vexa_test::CStdoutCapture cap;
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, ep->Initialize());
  const auto lines = cap.Lines();
  EXPECT_TRUE(Has(lines, L0("Initialize", "[vexaep][CVexaPSEndPointImpl][Initialize] Enter")));
  EXPECT_TRUE(
      Has(lines, L0("Initialize", "[vexaep][CVexaPSEndPointImpl][Initialize] nRet = 0XE0010007")));
  EXPECT_TRUE(Has(lines, L0("Initialize", "[vexaep][CVexaPSEndPointImpl][Initialize] Leave")));
}

TEST_F(PSEndPointTest, PublishRefusesBadInput) {
  const unsigned char b[1] = {7};
  struct Case {
    const char* name;
    const unsigned char* pData;
    uint32_t dwDataLen;
    int32_t nRet;
  } cases[] = {
      {"null", nullptr, 3, VEXAEP_E_INVALIDARG},
      {"empty", b, 0, VEXAEP_E_INVALIDARG},
      // 8 + length beyond 32 bits: refused before anything is read or allocated.
      {"size_beyond_32_bits", b, 0xFFFFFFF8u, VEXAEP_E_INVALIDARG},
      {"proxy_down", b, 1, VEXAEP_E_NOTRUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::CStdoutCapture cap;
    EXPECT_EQ(c.nRet, ep->Publish(Topic(1), c.pData, c.dwDataLen));
    char code[40];
    snprintf(code, sizeof code, "nRet = 0X%X", static_cast<unsigned>(c.nRet));
    const auto lines = cap.Lines();
    EXPECT_TRUE(Has(lines, L3(std::string("[vexaep][CVexaPSEndPointImpl][Publish] ") + code)));
    EXPECT_TRUE(Has(
        lines, L0("Publish", "[vexaep][CVexaPSEndPointImpl][Publish] ID = " + idText + " Leave")));
  }
}

TEST_F(PSEndPointTest, SubscribeNullSubscriberFailsAtLevelZero) {
  vexa_test::CStdoutCapture cap;
  EXPECT_EQ(VEXAEP_E_INVALIDARG, ep->Subscribe(Topic(1), nullptr, nullptr));
  const auto lines = cap.Lines();
  EXPECT_TRUE(
      Has(lines, L0("Subscribe", "[vexaep][CVexaPSEndPointImpl][Subscribe] nRet = 0XE0010002")));
  EXPECT_TRUE(Has(lines, L0("Subscribe",
                            "[vexaep][CVexaPSEndPointImpl][Subscribe] ID = " + idText + " Leave")));
  // Nothing was entered: the topic is not subscribed.
  EXPECT_EQ(VEXAEP_E_NOTSUBSCRIBED, ep->Unsubscribe(Topic(1)));
}

TEST_F(PSEndPointTest, FailedProxySubscribeKeepsEntryUntilUnsubscribe) {
  int ctx1 = 0, ctx2 = 0;
  RecordingSubscriber other;
  SubscribeDown(Topic(1), &sub, &ctx1);
  // The entry stays: a second Subscribe is refused and keeps the first one.
  EXPECT_EQ(VEXAEP_E_ALREADY, ep->Subscribe(Topic(1), &other, &ctx2));
  ep->Callback(Topic(1), NewDelivery(PublishMsg(B("abc"))), 11, nullptr);
  ASSERT_EQ(1u, sub.Count());
  EXPECT_EQ(0u, other.Count());
  EXPECT_EQ(&ctx1, sub.Deliveries()[0].pContext);

  // Unsubscribe passes the proxy's code on and erases the entry anyway.
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, ep->Unsubscribe(Topic(1)));
  vexa_test::CStdoutCapture cap;
  EXPECT_EQ(VEXAEP_E_NOTSUBSCRIBED, ep->Unsubscribe(Topic(1)));
  const auto lines = cap.Lines();
  EXPECT_TRUE(Has(lines, L3("[vexaep][CVexaPSEndPointImpl][Unsubscribe] ID Not Exsit")));
  EXPECT_TRUE(Has(lines, L3("[vexaep][CVexaPSEndPointImpl][Unsubscribe] nRet = 0XE0010009")));
}

TEST_F(PSEndPointTest, UnsubscribeOfZeroGuidFailsAndLeavesMap) {
  const GUID zero = {};
  SubscribeDown(zero, &sub, nullptr);  // an entry under the zero GUID
  vexa_test::CStdoutCapture cap;
  EXPECT_EQ(VEXAEP_E_FAIL, ep->Unsubscribe(zero));
  EXPECT_TRUE(Has(cap.Lines(), L3("[vexaep][CVexaPSEndPointImpl][Unsubscribe] nRet = 0XE0010000")));
  EXPECT_EQ(VEXAEP_E_ALREADY, ep->Subscribe(zero, &sub, nullptr));
}

// Deliveries of every shape: what reaches the subscriber and which line is logged.
TEST_F(PSEndPointTest, CallbackRoutesOnlyValidPublications) {
  SubscribeDown(Topic(1), &sub, &sub);
  const std::string kInvalid = L0("Callback", "CVexaPSEndPointImpl::Callback() Param Invalid");
  auto typed = [](uint8_t type, size_t n) {
    Bytes m(n, 0);
    m[0] = type;
    return m;
  };
  struct Case {
    const char* name;
    Bytes msg;
    uint32_t dwDataLen;  // as delivered
    bool bNull;
    bool bDelivered;
    Bytes payload;
    std::string line;  // expected line, or empty for "no Param Invalid line"
  } cases[] = {
      {"publish_abc", PublishMsg(B("abc")), 11, false, true, B("abc"), ""},
      {"publish_empty", PublishMsg(Bytes()), 8, false, true, Bytes(), ""},
      {"spare_bytes_ignored", Bytes{1, 0, 0, 0, 1, 0, 0, 0, 'x', 'y'}, 10, false, true, B("x"), ""},
      {"null_buffer", Bytes(), 8, true, false, Bytes(), kInvalid},
      {"length_0", PublishMsg(B("abc")), 0, false, false, Bytes(), kInvalid},
      {"length_3", PublishMsg(B("abc")), 3, false, false, Bytes(), kInvalid},
      {"publish_7_bytes", Bytes{1, 0, 0, 0, 0, 0, 0}, 7, false, false, Bytes(), kInvalid},
      {"claims_more", Bytes{1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c'}, 11, false, false, Bytes(),
       kInvalid},
      {"type_2", typed(2, 11), 11, false, false, Bytes(), ""},
      {"type_3", typed(3, 63), 63, false, false, Bytes(), ""},
      {"type_4", typed(4, 56), 56, false, false, Bytes(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sub.Count();
    vexa_test::CStdoutCapture cap;
    ep->Callback(Topic(1), c.bNull ? nullptr : NewDelivery(c.msg), c.dwDataLen, nullptr);
    const auto lines = cap.Lines();
    ASSERT_EQ(before + (c.bDelivered ? 1 : 0), sub.Count());
    if (c.bDelivered) {
      const Delivery d = sub.Deliveries().back();
      EXPECT_TRUE(IsSameGuid(Topic(1), d.topic));
      EXPECT_EQ(c.payload, d.data);
      EXPECT_EQ(c.payload.size(), d.dwDataLen);
      EXPECT_EQ(&sub, d.pContext);
    }
    EXPECT_EQ(c.line.empty() ? 0u : 1u, CountOf(lines, kInvalid));
    EXPECT_TRUE(Has(lines, L0("Callback", "[vexaep][CVexaPSEndPointImpl][Callback] ID = " + idText +
                                              " Leave")));
  }
}

TEST_F(PSEndPointTest, CallbackForUnknownTopicIsDropped) {
  SubscribeDown(Topic(1), &sub, nullptr);
  vexa_test::CStdoutCapture cap;
  ep->Callback(Topic(2), NewDelivery(PublishMsg(B("abc"))), 11, nullptr);
  EXPECT_TRUE(Has(cap.Lines(), L0("Callback",
                                  "CVexaPSEndPointImpl::Callback() ID: "
                                  "{5A5A0002-1234-5678-9ABC-DEF011223302} Not In m_mapPSSubCB")));
  EXPECT_EQ(0u, sub.Count());
}

TEST_F(PSEndPointTest, UninitializeEmptiesTheMap) {
  for (uint8_t n = 1; n <= 3; ++n) SubscribeDown(Topic(n), &sub, nullptr);
  ep->Uninitialize();
  for (uint8_t n = 1; n <= 3; ++n)
    ep->Callback(Topic(n), NewDelivery(PublishMsg(B("abc"))), 11, nullptr);
  EXPECT_EQ(0u, sub.Count());
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(VEXAEP_E_NOTSUBSCRIBED, ep->Unsubscribe(Topic(n)));
}

// A subscriber that throws: the buffer is still released (asan's leak check)
// and the map lock is released, so another thread can use the endpoint.
class ThrowingSubscriber : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) override {
    throw std::runtime_error("subscriber failed");
  }
};

TEST_F(PSEndPointTest, ThrowingSubscriberReleasesBufferAndLock) {
  ThrowingSubscriber thrower;
  SubscribeDown(Topic(1), &thrower, nullptr);
  EXPECT_THROW(ep->Callback(Topic(1), NewDelivery(PublishMsg(B("abc"))), 11, nullptr),
               std::runtime_error);
  int32_t nRet = 0;
  std::thread t([&] { nRet = ep->Subscribe(Topic(2), &sub, nullptr); });
  t.join();
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, nRet);
}

// A subscriber may call its own endpoint from inside its callback (the map
// lock is re-entrant), here to unsubscribe the topic being delivered.
class SelfUnsubscriber : public ISubscribeCallback {
 public:
  explicit SelfUnsubscriber(IVexaPSEndPoint* p) : m_p(p) {}
  void Callback(const GUID& topic, unsigned char*, VEXAEP_DWORD, void*) override {
    nRet = m_p->Unsubscribe(topic);
  }
  int32_t nRet = 0;

 private:
  IVexaPSEndPoint* m_p;
};

TEST_F(PSEndPointTest, SubscriberMayUnsubscribeFromItsCallback) {
  SelfUnsubscriber self(ep.get());
  SubscribeDown(Topic(1), &self, nullptr);
  ep->Callback(Topic(1), NewDelivery(PublishMsg(B("abc"))), 11, nullptr);
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, self.nRet);  // the proxy's code; the entry is gone
  EXPECT_EQ(VEXAEP_E_NOTSUBSCRIBED, ep->Unsubscribe(Topic(1)));
}

TEST_F(PSEndPointTest, DestructorUnsubscribesWhatWasLeft) {
  SubscribeDown(Topic(1), &sub, nullptr);
  SubscribeDown(Topic(2), &sub, nullptr);
  vexa_test::CStdoutCapture cap;
  ep.reset();
  const auto lines = cap.Lines();
  EXPECT_EQ(1u, CountOf(lines, L0("~CVexaPSEndPointImpl",
                                  "[vexaep][CVexaPSEndPointImpl][~CVexaPSEndPointImpl] "
                                  "Unsubscribe 2 Left")));
}

}  // namespace
