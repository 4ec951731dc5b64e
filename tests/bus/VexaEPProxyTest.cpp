// The bus proxy: its start and stop, the requesting operations and the worker,
// the subscription registry and the delivery intake, through the stand-in
// library and its controls.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "LogRecorder.h"
#include "ProxyTestSupport.h"
#include "endpoints/VexaMREndPointImpl.h"
#include "endpoints/VexaPSEndPointImpl.h"
#include "framework/VexaEPFrmwork.h"

using proxy_test::CStandIn;
using proxy_test::HasLine;
using proxy_test::RecordingDispatch;
using proxy_test::RecordingSubscriber;
using proxy_test::WaitUntil;

namespace {

// The literals from 0xE0010000 up exceed the largest int and so have an unsigned type. The cast
// gives them the signed type the proxy's calls return, so that EXPECT_EQ compares int with int.
const int kFail = static_cast<int>(0xE0010000);
const int kInvalidArg = static_cast<int>(0xE0010002);
const int kNotRunning = static_cast<int>(0xE0010007);
const int kAlready = static_cast<int>(0xE0010008);
const int kNotSubscribed = static_cast<int>(0xE0010009);
const int kBus = static_cast<int>(0xE0010018);
const HRESULT kEFail = static_cast<HRESULT>(0x80004005);
// An upper limit for waits that should end much sooner; it turns a hang into a failed check and
// says nothing about the expected time.
const auto kDeadline = std::chrono::seconds(20);

// Stands in where Receive needs a receiver but the test looks only at the registry entries, so the
// message content is ignored.
class CNullReceiver : public IReceiveCallback {
 public:
  void Callback(const GUID&, const unsigned char*, VEXAEP_DWORD, void*, void*) override {}
};

// The buffer is made for exactly the bytes listed. Publish takes its length separately, so a test
// must pass the matching number unless it wants a refusal, as with one byte and a length of
// 0xC0000000.
GenLib::TSharedBytes Payload(std::initializer_list<BYTE> bytes) {
  GenLib::TSharedBytes sp = GenLib::MakeSharedBytes(bytes.size());
  std::copy(bytes.begin(), bytes.end(), sp.get());
  return sp;
}

// The proxy is a process-wide instance, so each test fetches it on first use and TearDown destroys
// it again; the next test then begins with an empty registry and no worker. The members are
// destroyed only after TearDown, when nothing of the proxy can call them any more.
class ProxyTest : public ::testing::Test {
 protected:
  // Ctl() dereferences a pointer that is null when the private install failed. A failed ASSERT
  // here makes gtest skip the test body, so no test reaches it in that state.
  void SetUp() override { ASSERT_TRUE(m_standIn.Ok()) << m_standIn.Install().Error(); }
  void TearDown() override {
    // Stop first, destroy second: the worker and the bus's delivery thread use the instance until
    // Uninitialize returns. Tests that stopped the proxy themselves come through here again, so a
    // second Uninitialize has to be harmless.
    if (m_pProxy != nullptr) m_pProxy->Uninitialize();
    CVexaEPProxy::DestroyInstance();
  }

  // The unguarded first fetch is not for several threads at once. Tests that start threads call
  // Start on the main thread before them, which leaves m_pProxy set and only read afterwards.
  CVexaEPProxy& Proxy() {
    if (m_pProxy == nullptr) m_pProxy = CVexaEPProxy::GetInstance();
    return *m_pProxy;
  }
  CVexaEPProxyTestPeer Peer() { return CVexaEPProxyTestPeer(Proxy()); }
  // The dispatcher has to be swapped before Initialize. A failed ASSERT in this helper returns
  // from the helper alone; the test that called it goes on.
  void Start(IVexaDispatch* pDispatch = nullptr) {
    if (pDispatch != nullptr) Peer().SetDispatch(pDispatch);
    ASSERT_EQ(0, Proxy().Initialize());
    // Comparing with 0 and storing 0 leaves the value as it is whatever it was, which makes this
    // an atomic read of m_lInit.
    ASSERT_EQ(1, InterlockedCompareExchange(&Proxy().m_lInit, 0, 0));
    // Drops the calls the start itself made, so that the counts a test reads begin at zero from
    // here. The idle worker's health checks go on counting.
    m_standIn.Ctl().Reset();
  }
  DWORD Count(const char* pszName) { return m_standIn.Count(pszName); }
  // Builds a payload of its own for every call, so threads may use it side by side once Start has
  // run.
  int PublishOne(uint8_t nTopic) {
    return Proxy().Publish(proxy_test::Topic(nTopic), Payload({1, 2}), 2);
  }

  CStandIn m_standIn;
  // Stays null in a test that never calls Proxy(); TearDown then skips the stop and only destroys
  // the instance.
  CVexaEPProxy* m_pProxy = nullptr;
  // Subscribers that real deliveries reach, and the recording dispatcher that
  // the bus's delivery thread calls: they outlive the proxy's stop.
  RecordingSubscriber m_a, m_b;
  RecordingDispatch m_dispatch;
};

// ---- start ----

TEST_F(ProxyTest, StartWhoseBusCannotOpenEndsTheWorker) {
  // Armed before Initialize, which is called directly here: Start expects success and would end
  // the test's setup with a failed check.
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("OpenBus", 1, kEFail));
  vexa_test::CLogRecorder log;
  // Two codes are in play. The worker logs the bus failure 0XE0010018 from InitVexa, while the
  // caller of Initialize is told only that the proxy is not running.
  EXPECT_EQ(kNotRunning, Proxy().Initialize());
  EXPECT_FALSE(Peer().HasWorkThread());
  EXPECT_EQ(0, InterlockedCompareExchange(&Proxy().m_lInit, 0, 0));
  // The worker has run to its end before Initialize returned.
  EXPECT_TRUE(HasLine(log.Lines(), 0, "[vexaep][CVexaEPProxy][WorkThread] Leave"));
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaEPProxy][DoInitialize] "
                      "m_VexaDispatchImpl.m_VexaWrapper.Initialize Failed"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][InitVexa] nRet = 0XE0010018"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][Initialize] nRet = 0XE0010007"));
  // After the failed start a request is refused at once. Were it queued, no worker would be left
  // to complete it and the caller would wait for ever.
  EXPECT_EQ(kNotRunning, Proxy().Publish(proxy_test::Topic(1), Payload({1}), 1));
}

// Goes in through the framework and leaves m_pProxy null, so TearDown will not stop the proxy:
// UninitializeDll at the end of the test has to do it.
TEST_F(ProxyTest, FrameworkStartBringsTheBusUp) {
  CVexaEPFrmwork* pFramework = CVexaEPFrmwork::GetInstance();
  ASSERT_NE(nullptr, pFramework);
  ASSERT_EQ(0, pFramework->InitializeDll(nullptr));
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  EXPECT_EQ(1, InterlockedCompareExchange(&pProxy->m_lInit, 0, 0));
  EXPECT_EQ(0, pProxy->Publish(proxy_test::Topic(2), Payload({1, 2, 3}), 3));
  // The bytes 01 02 03 are the bits 000000 010000 001000 000011, that is 0, 16, 8 and 3 in the
  // Base64 alphabet: A, Q, I, D.
  EXPECT_EQ(L"AQID", m_standIn.Ctl().LastPublishedText());
  pFramework->UninitializeDll();
}

// ---- requests refused on the caller's thread ----

struct RefusalCase {
  const char* pszName;
  // Chooses whether the proxy is started and the subscriber put on topic 9 before the call. If
  // false, the call meets an instance that was never initialized.
  bool bRunning;
  int nExpected;
  // Receives the fixture's m_a, which is subscribed to topic 9 in the running cases and to nothing
  // in the stopped ones.
  std::function<int(CVexaEPProxy&, ISubscribeCallback*)> fnCall;
};

class ProxyRefusalTest : public ProxyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyRefusalTest, NothingIsQueued) {
  RecordingSubscriber& subscribed = m_a;
  if (GetParam().bRunning) {
    Start();
    ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(9), &subscribed));
    // The subscription just made has itself opened a topic and created a sink. Without this reset
    // the zero counts below could not hold.
    m_standIn.Ctl().Reset();
  }
  EXPECT_EQ(GetParam().nExpected, GetParam().fnCall(Proxy(), &subscribed));
  // HealthCheck is left out of the list on purpose of the count: a running worker calls it
  // whenever it is idle, whatever the request did.
  for (const char* pszName : {"OpenTopic", "Publish", "CreateSink", "Unsubscribe", "CloseSink"})
    EXPECT_EQ(0u, Count(pszName)) << pszName;
}

// The case lambdas are built before any fixture exists and get only m_a passed in, so a second
// subscriber has to live outside the fixture. It is never subscribed and gets no delivery.
RecordingSubscriber g_other;

// In the running cases the registry holds one entry, topic 9 with m_a. Every case differs from a
// valid request in a single respect, so the expected code can come only from that one check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyRefusalTest,
    ::testing::Values(RefusalCase{"PublishNullPayload", true, kInvalidArg,
                                  [](CVexaEPProxy& p, ISubscribeCallback*) {
                                    return p.Publish(proxy_test::Topic(1), GenLib::TSharedBytes(),
                                                     4);
                                  }},
                      RefusalCase{"PublishZeroLength", true, kInvalidArg,
                                  [](CVexaEPProxy& p, ISubscribeCallback*) {
                                    // The reverse of the case above: the bytes are there and the
                                    // length alone is the reason for the refusal.
                                    return p.Publish(proxy_test::Topic(1), Payload({1}), 0);
                                  }},
                      RefusalCase{"SubscribeNull", true, kInvalidArg,
                                  [](CVexaEPProxy& p, ISubscribeCallback*) {
                                    return p.Subscribe(proxy_test::Topic(1), nullptr);
                                  }},
                      RefusalCase{"UnsubscribeNull", true, kInvalidArg,
                                  [](CVexaEPProxy& p, ISubscribeCallback*) {
                                    return p.Unsubscribe(proxy_test::Topic(1), nullptr);
                                  }},
                      RefusalCase{"SubscribeDuplicate", true, kAlready,
                                  [](CVexaEPProxy& p, ISubscribeCallback* s) {
                                    // Topic and subscriber both equal the entry the test body
                                    // made, which is what counts as a duplicate.
                                    return p.Subscribe(proxy_test::Topic(9), s);
                                  }},
                      RefusalCase{"UnsubscribeOtherSubscriber", true, kNotSubscribed,
                                  [](CVexaEPProxy& p, ISubscribeCallback*) {
                                    // The topic is registered, but for another subscriber. The
                                    // next case has the right subscriber and the wrong topic: a
                                    // match needs both.
                                    return p.Unsubscribe(proxy_test::Topic(9), &g_other);
                                  }},
                      RefusalCase{"UnsubscribeOtherTopic", true, kNotSubscribed,
                                  [](CVexaEPProxy& p, ISubscribeCallback* s) {
                                    return p.Unsubscribe(proxy_test::Topic(8), s);
                                  }},
                      RefusalCase{"PublishStopped", false, kNotRunning,
                                  [](CVexaEPProxy& p, ISubscribeCallback*) {
                                    return p.Publish(proxy_test::Topic(1), Payload({1}), 1);
                                  }},
                      RefusalCase{"SubscribeStopped", false, kNotRunning,
                                  [](CVexaEPProxy& p, ISubscribeCallback* s) {
                                    return p.Subscribe(proxy_test::Topic(1), s);
                                  }},
                      RefusalCase{"UnsubscribeStopped", false, kNotRunning,
                                  [](CVexaEPProxy& p, ISubscribeCallback* s) {
                                    // This pair is not in the registry either, yet the answer is
                                    // kNotRunning and not kNotSubscribed: the running state takes
                                    // precedence over the lookup.
                                    return p.Unsubscribe(proxy_test::Topic(1), s);
                                  }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.pszName; });

TEST_F(ProxyTest, IsHasSubscribedMatchesTopicAndSubscriber) {
  Start();
  RecordingSubscriber &a = m_a, &b = m_b;
  ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(1), &a));
  EXPECT_TRUE(Proxy().IsHasSubscribed(proxy_test::Topic(1), &a));
  EXPECT_FALSE(Proxy().IsHasSubscribed(proxy_test::Topic(1), &b));
  EXPECT_FALSE(Proxy().IsHasSubscribed(proxy_test::Topic(2), &a));
  vexa_test::CLogRecorder log;
  // A null subscriber is answered with false, just like a pair that is not registered. The return
  // value cannot tell the two apart; only the log line does.
  EXPECT_FALSE(Proxy().IsHasSubscribed(proxy_test::Topic(1), nullptr));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][IsHasSubscribed] Parameter Error"));
}

// ---- the worker ----

TEST_F(ProxyTest, WrapperFailureReachesTheRequesterUnchanged) {
  Start();
  // Three failures are armed so that a second or third attempt for the same request would fail as
  // well and could not hide the first one.
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("Publish", 3, kEFail));
  vexa_test::CLogRecorder log;
  // The digits differ within each field, so a field printed in the wrong order or with its bytes
  // swapped would change the expected log text.
  GUID topic = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // The same code shows up at every stage: the worker's DoPublish, its Run line for the record and
  // the requester's Publish all report 0XE0010018.
  EXPECT_EQ(kBus, Proxy().Publish(topic, Payload({1, 2, 3}), 3));
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaEPProxy][Run] DoPublish GUID: "
                      "{01234567-89AB-CDEF-0123-456789ABCDEF} nRet = 0XE0010018 Failed"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][DoPublish] nRet = 0XE0010018"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][Publish] nRet = 0XE0010018"));
}

// Base64 turns three bytes into four characters. 0xC0000000 bytes are 2^30 groups of three and
// give 2^32 characters, one more than a 32-bit count can hold. The buffer has a single byte, so
// the length must be refused before the data is touched.
TEST_F(ProxyTest, EncodingFailureCompletesWithGeneralFailure) {
  Start();
  vexa_test::CLogRecorder log;
  // A length whose text would not fit 32-bit sizes: refused before any byte is read.
  EXPECT_EQ(kFail, Proxy().Publish(proxy_test::Topic(1), Payload({1}), 0xC0000000u));
  // The line comes from Run, so this length passes the caller's parameter checks and is refused by
  // the worker, which must still complete the record.
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][Run] Base64EncodeW Failed"));
  // Encoding comes before the topic is opened, so a payload that cannot be encoded leaves no trace
  // on the bus.
  EXPECT_EQ(0u, Count("OpenTopic"));
}

TEST_F(ProxyTest, PublishSharesThePayload) {
  Start();
  GenLib::TSharedBytes spData = Payload({0xFF, 0x00, 0x10});
  EXPECT_EQ(0, Proxy().Publish(proxy_test::Topic(3), spData, 3));
  // The record's share is gone by the time Publish returns; only the caller's own is left. A count
  // of 2 would mean that the proxy still keeps the bytes alive.
  EXPECT_EQ(1, spData.use_count());
  // FF 00 10 splits into 63, 48, 0 and 16, that is '/', 'w', 'A' and 'Q'. The value 63 also shows
  // that the standard alphabet is used and not the URL variant.
  EXPECT_EQ(L"/wAQ", m_standIn.Ctl().LastPublishedText());
}

TEST_F(ProxyTest, IdleHealthCheckRunsAboutFiveTimesASecond) {
  Start();
  // Start has just reset the counters, so the clock and the count of health checks begin together.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Count("HealthCheck") >= 5; }, kDeadline));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // Five checks are four or five 200-ms waits apart.
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));
  // The lower limit sits a little below four full waits of 200 ms, 800 ms in all, to allow for
  // timer slack. The upper one is wide because a loaded machine may run the worker late.
  EXPECT_LE(elapsed, std::chrono::milliseconds(3000));
}

TEST_F(ProxyTest, RecordsQueuedAtStopCompleteWithGeneralFailure) {
  Start();
  // While the library's Publish is held, the worker is stuck inside it. Later requests must then
  // pile up in the queue, which makes the order of events certain.
  ASSERT_EQ(S_OK, m_standIn.Ctl().Hold("Publish"));
  auto publish = [this] { return Proxy().Publish(proxy_test::Topic(4), Payload({7}), 1); };
  auto inHand = std::async(std::launch::async, publish);
  // The first request has to be in the worker's hands before the other two are made; otherwise any
  // of the three could be the one that is carried out.
  ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Publish", 10000));
  auto queued1 = std::async(std::launch::async, publish);
  auto queued2 = std::async(std::launch::async, publish);
  // The record in hand has already left the queue, so only the two later ones are counted.
  ASSERT_TRUE(WaitUntil([&] { return Peer().QueuedRecords() == 2; }, kDeadline));
  // Uninitialize waits for the worker, and the worker waits for the release below. Called on this
  // thread, it would never return.
  auto stop = std::async(std::launch::async, [this] { Proxy().Uninitialize(); });
  // The release must wait for the stop flag. If the worker came free earlier, it could carry out
  // the queued records before it noticed the stop, and they would complete with 0.
  ASSERT_TRUE(WaitUntil([&] { return Peer().StopRequested(); }, kDeadline));
  ASSERT_EQ(S_OK, m_standIn.Ctl().Release("Publish"));

  ASSERT_EQ(std::future_status::ready, stop.wait_for(kDeadline));
  ASSERT_EQ(std::future_status::ready, inHand.wait_for(kDeadline));
  // The stop does not cut off the call in progress: its requester gets the real result.
  EXPECT_EQ(0, inHand.get());
  ASSERT_EQ(std::future_status::ready, queued1.wait_for(kDeadline));
  ASSERT_EQ(std::future_status::ready, queued2.wait_for(kDeadline));
  EXPECT_EQ(kFail, queued1.get());
  EXPECT_EQ(kFail, queued2.get());
  // One call for three requests: the two queued records were completed without reaching the bus.
  EXPECT_EQ(1u, Count("Publish"));
}

// An unsubscribe the stop completes without carrying it out still takes the
// subscriber out of the registry: the bus goes on delivering until the
// dispatcher has stopped, and a host may free the subscriber once the call
// has returned. One that comes after the stop began does the same.
TEST_F(ProxyTest, AnUnsubscribeTheStopFailsStillEndsTheDeliveries) {
  Start();
  // Both are locals and are gone before TearDown runs. An entry left in the registry would point
  // at a destroyed subscriber from then on.
  vexa_test::CRecordingSubscriber queuedAtStop, afterStop;
  ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(6), &queuedAtStop));
  ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(7), &afterStop));
  ASSERT_EQ(S_OK, m_standIn.Ctl().Hold("Publish"));
  auto inHand = std::async(std::launch::async, [this] {
    return Proxy().Publish(proxy_test::Topic(4), Payload({7}), 1);
  });
  ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Publish", 10000));
  auto unsubscribe = std::async(
      std::launch::async, [&] { return Proxy().Unsubscribe(proxy_test::Topic(6), &queuedAtStop); });
  // With the worker held, the unsubscribe can get no further than the queue. The stop that follows
  // therefore finds it there.
  ASSERT_TRUE(WaitUntil([&] { return Peer().QueuedRecords() == 1; }, kDeadline));
  auto stop = std::async(std::launch::async, [this] { Proxy().Uninitialize(); });
  ASSERT_TRUE(WaitUntil([&] { return Peer().StopRequested(); }, kDeadline));
  ASSERT_EQ(S_OK, m_standIn.Ctl().Release("Publish"));

  ASSERT_EQ(std::future_status::ready, unsubscribe.wait_for(kDeadline));
  // The code says that the bus was not asked, not that the subscription lives on. A caller must
  // not take kFail here, or kNotRunning below, as a sign that deliveries may still come.
  EXPECT_EQ(kFail, unsubscribe.get());
  ASSERT_EQ(std::future_status::ready, stop.wait_for(kDeadline));
  EXPECT_EQ(kNotRunning, Proxy().Unsubscribe(proxy_test::Topic(7), &afterStop));
  // SinkOf gives 0 when the registry has no entry for the pair. It can be read after the stop
  // because the instance itself exists until TearDown.
  EXPECT_EQ(0u, Peer().SinkOf(proxy_test::Topic(6), &queuedAtStop));
  EXPECT_EQ(0u, Peer().SinkOf(proxy_test::Topic(7), &afterStop));
  EXPECT_EQ(0, inHand.get());
}

// The bytes are text once the worker has encoded them: a requester that hands
// over its only share has them freed before the bus library copies the text
// (for a large payload, one payload less in memory through that call).
TEST_F(ProxyTest, PublishedBytesAreFreedBeforeTheBusCall) {
  Start();
  GenLib::TSharedBytes spData = Payload({1, 2, 3});
  // Watches the bytes without taking a share, so it does not keep them alive itself.
  std::weak_ptr<BYTE[]> wpData = spData;
  ASSERT_EQ(S_OK, m_standIn.Ctl().Hold("Publish"));
  auto publish = std::async(std::launch::async, [&] {
    return Proxy().Publish(proxy_test::Topic(4), std::move(spData), 3);
  });
  ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Publish", 10000));
  // Publish has not returned and the library is inside the call, yet no share is left: neither the
  // queue record nor the waiting requester may hold on to one.
  EXPECT_TRUE(wpData.expired());
  ASSERT_EQ(S_OK, m_standIn.Ctl().Release("Publish"));
  ASSERT_EQ(std::future_status::ready, publish.wait_for(kDeadline));
  EXPECT_EQ(0, publish.get());
  EXPECT_EQ(L"AQID", m_standIn.Ctl().LastPublishedText());
}

// Holds a call of the stand-in until Release or the end of the scope, so that
// a failed check leaves no requester waiting for ever. Declare it after the
// futures of the requests it holds up.
class CHeldCall {
 public:
  // If the hold could not be set, m_bHeld stays false and Release does nothing. A test has to
  // check Held() before it relies on the call being stopped.
  CHeldCall(CStandIn& standIn, const char* pszName)
      : m_standIn(standIn), m_pszName(pszName), m_bHeld(standIn.Ctl().Hold(pszName) == S_OK) {}
  ~CHeldCall() { Release(); }
  bool Held() const { return m_bHeld; }
  // The flag is cleared before the release, so an explicit Release followed by the destructor
  // releases only once. That matters when a later hold of the same call is already in place.
  bool Release() {
    if (!m_bHeld) return false;
    m_bHeld = false;
    return m_standIn.Ctl().Release(m_pszName) == S_OK;
  }

 private:
  CStandIn& m_standIn;
  const char* m_pszName;
  bool m_bHeld;
};

// Completion events are reused from one request to the next: whatever ended
// the requests before, a request returns only once the worker finished its
// own record. A signal left over for an earlier record would let the
// publish below return while the bus still holds it.
TEST_F(ProxyTest, ARequestWaitsForItsOwnRecordWhateverEndedTheOnesBefore) {
  struct Case {
    const char* pszName;
    // Returns void because the ASSERT macros leave the function with a plain return. A failed
    // ASSERT in one of these lambdas ends that lambda only.
    std::function<void()> fnBefore;
  };
  // Each case ends the earlier requests in another way: success, a failed bus call, a failed
  // encoding, a refusal on the caller's thread, and several requests in flight together.
  const Case cases[] = {
      {"published", [this] { EXPECT_EQ(0, PublishOne(10)); }},
      {"failed on the bus",
       [this] {
         ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("Publish", 3, kEFail));
         EXPECT_EQ(kBus, PublishOne(10));
       }},
      {"not encodable",
       [this] {
         EXPECT_EQ(kFail, Proxy().Publish(proxy_test::Topic(10), Payload({1}), 0xC0000000u));
       }},
      {"subscribed, refused, unsubscribed",
       [this] {
         EXPECT_EQ(0, Proxy().Subscribe(proxy_test::Topic(11), &m_a));
         EXPECT_EQ(kAlready, Proxy().Subscribe(proxy_test::Topic(11), &m_a));
         EXPECT_EQ(0, Proxy().Unsubscribe(proxy_test::Topic(11), &m_a));
       }},
      {"eight threads at once",
       [this] {
         // Concurrent requests each need an event of their own, so this case leaves more than one
         // event behind for the held request to pick from.
         std::vector<std::future<int>> requests;
         for (int i = 0; i < 8; ++i)
           requests.push_back(std::async(std::launch::async, [this] { return PublishOne(10); }));
         for (auto& request : requests) EXPECT_EQ(0, request.get());
       }},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    c.fnBefore();
    // The order of these two matters. Locals are destroyed in reverse, so on an early exit the
    // hold is released first; then the future's destructor, which waits for its thread, can
    // finish. Swapped, it would wait for a call that nobody releases.
    std::future<int> held;
    CHeldCall hold(m_standIn, "Publish");
    ASSERT_TRUE(hold.Held());
    // Read while nothing is being published, so that the check at the end shows exactly one bus
    // call for the held request.
    const DWORD dwBefore = Count("Publish");
    held = std::async(std::launch::async, [this] { return PublishOne(12); });
    ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Publish", 10000));
    // Waiting for zero seconds just asks for the state. Ready at this point would mean that the
    // request came back while its bus call was still stopped.
    EXPECT_NE(std::future_status::ready, held.wait_for(std::chrono::seconds(0)));
    ASSERT_TRUE(hold.Release());
    ASSERT_EQ(std::future_status::ready, held.wait_for(kDeadline));
    EXPECT_EQ(0, held.get());
    EXPECT_EQ(dwBefore + 1, Count("Publish"));
  }
}

// More requests at once than the proxy keeps events for: every one completes
// with its own result, in two rounds, and the events the proxy does not keep
// are closed (the sanitizer builds see a leak or a double close).
TEST_F(ProxyTest, MoreRequestsAtOnceThanKeptEventsAllCompleteInTwoRounds) {
  constexpr size_t kRequests = 80;
  Start();
  // The second round starts with whatever events the first one left behind, so both making them
  // and reusing them are covered.
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound);
    std::vector<std::future<int>> requests;
    CHeldCall hold(m_standIn, "Publish");
    ASSERT_TRUE(hold.Held());
    for (size_t i = 0; i < kRequests; ++i)
      requests.push_back(std::async(std::launch::async, [this] { return PublishOne(13); }));
    ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Publish", 10000));
    // One record is in the worker's hands, so 79 of the 80 wait in the queue. At that moment all
    // requests are in flight and each needs its own event.
    ASSERT_TRUE(WaitUntil([&] { return Peer().QueuedRecords() == kRequests - 1; }, kDeadline));
    for (auto& request : requests)
      EXPECT_NE(std::future_status::ready, request.wait_for(std::chrono::seconds(0)));
    // Until this release every requester is blocked. From here the worker takes the 79 queued
    // records one after the other.
    ASSERT_TRUE(hold.Release());
    for (auto& request : requests) {
      ASSERT_EQ(std::future_status::ready, request.wait_for(kDeadline));
      EXPECT_EQ(0, request.get());
    }
  }
}

// A subscriber whose first delivery makes a request and keeps its result.
class CRequestingSubscriber : public ISubscribeCallback {
 public:
  explicit CRequestingSubscriber(std::function<int()> fnRequest)
      : m_fnRequest(std::move(fnRequest)) {}
  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD, void*) override {
    // The subscriber owns the buffer it is given and must free it with delete[], for every
    // delivery, including those after the first.
    delete[] pData;
    // A promise takes one value and throws on a second, so exchange lets only the first delivery
    // make the request. The request blocks the dispatcher's thread inside this callback until the
    // proxy completes it.
    if (!m_bCalled.exchange(true)) m_result.set_value(m_fnRequest());
  }
  // May be called once only: a second get_future on the same promise throws.
  std::future<int> Result() { return m_result.get_future(); }

 private:
  std::function<int()> m_fnRequest;
  std::atomic<bool> m_bCalled{false};
  std::promise<int> m_result;
};

TEST_F(ProxyTest, ACallbacksRequestQueuedAtStopCompletesBeforeTheDispatcherStops) {
  Start();
  // Publishes to the very topic that the subscriber listens on, so the publication in hand may
  // come back as another delivery. The subscriber answers only the first one with a request.
  auto publish = [this] { return Proxy().Publish(proxy_test::Topic(5), Payload({7}), 1); };
  CRequestingSubscriber subscriber(publish);
  std::future<int> fromCallback = subscriber.Result();
  ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(5), &subscriber));
  const DWORD hSink = Peer().SinkOf(proxy_test::Topic(5), &subscriber);
  ASSERT_EQ(S_OK, m_standIn.Ctl().Hold("Publish"));
  auto inHand = std::async(std::launch::async, publish);
  ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Publish", 10000));
  // The callback's request waits in the queue behind the one in hand.
  ASSERT_EQ(S_OK, m_standIn.Ctl().InjectDelivery(hSink, 1, 0, 0, L"QUFB", 4));
  // The single queued record is the callback's, so the dispatcher's thread is known to be waiting
  // in the callback before the stop begins.
  ASSERT_TRUE(WaitUntil([&] { return Peer().QueuedRecords() == 1; }, kDeadline));
  auto stop = std::async(std::launch::async, [this] { Proxy().Uninitialize(); });
  ASSERT_TRUE(WaitUntil([&] { return Peer().StopRequested(); }, kDeadline));
  ASSERT_EQ(S_OK, m_standIn.Ctl().Release("Publish"));

  // The dispatcher's stop waits for that callback, which waits for its request.
  ASSERT_EQ(std::future_status::ready, stop.wait_for(kDeadline));
  ASSERT_EQ(std::future_status::ready, fromCallback.wait_for(kDeadline));
  // The worker has to complete this record before the dispatcher is stopped. The other order would
  // be a deadlock, with the stop waiting for the callback and the callback for its record.
  EXPECT_EQ(kFail, fromCallback.get());
  EXPECT_EQ(0, inHand.get());
}

// Regression: a request admitted just before the stop cleared m_lInit must
// still be completed; none may wait forever.
TEST_F(ProxyTest, PublishersRacingTheStopAllReturn) {
  Start();
  constexpr int kThreads = 8;
  // Bounds the loop in case the stop never shows. A publisher that runs out of calls returns some
  // other result and fails the final check.
  constexpr int kMaxCalls = 20000;
  std::atomic<int> nUnexpected{0};
  std::vector<std::future<int>> publishers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives the futures.
    publishers.push_back(std::async(std::launch::async, [&, t] {
      int nRet = 0;
      for (int i = 0; i < kMaxCalls; ++i) {
        nRet = Proxy().Publish(proxy_test::Topic(static_cast<uint8_t>(t)), Payload({1, 2}), 2);
        // Three results are in order: 0 for a record carried out, kFail for one that the stop
        // completed, and kNotRunning for one refused at the door.
        if (nRet != 0 && nRet != kFail && nRet != kNotRunning) ++nUnexpected;
        if (nRet == kNotRunning) break;
      }
      return nRet;
    }));
  }
  // Lets the traffic get going first, so that the stop falls among requests at every stage and not
  // before the threads have begun.
  ASSERT_TRUE(WaitUntil([&] { return Count("Publish") >= 200; }, kDeadline));
  auto stop = std::async(std::launch::async, [this] { Proxy().Uninitialize(); });
  ASSERT_EQ(std::future_status::ready, stop.wait_for(kDeadline));
  for (auto& publisher : publishers) {
    // A requester that was forgotten in the queue would show up here as a timeout.
    ASSERT_EQ(std::future_status::ready, publisher.wait_for(kDeadline));
    EXPECT_EQ(kNotRunning, publisher.get());
  }
  EXPECT_EQ(0, nUnexpected.load());
}

// ---- registry and delivery intake ----

TEST_F(ProxyTest, TwoSubscribersOfOneTopicGetOnlyTheirOwnSink) {
  RecordingDispatch& dispatch = m_dispatch;
  Start(&dispatch);
  // Locals will do in this test: the recording dispatcher keeps the pointers for comparison and
  // never calls them.
  RecordingSubscriber a, b;
  GUID topic = proxy_test::Topic(5);
  ASSERT_EQ(0, Proxy().Subscribe(topic, &a));
  ASSERT_EQ(0, Proxy().Subscribe(topic, &b));
  DWORD hSinkA = Peer().SinkOf(topic, &a), hSinkB = Peer().SinkOf(topic, &b);
  ASSERT_NE(0u, hSinkA);
  ASSERT_NE(0u, hSinkB);
  ASSERT_NE(hSinkA, hSinkB);
  // The text goes to the dispatcher as it came, only narrowed to one byte per character. Decoding
  // is not part of the intake, so the checks below expect "QUFB" and not "AAA".
  ASSERT_EQ(S_OK, m_standIn.Ctl().InjectDelivery(hSinkA, 1, 0, 0, L"QUFB", 4));
  ASSERT_EQ(S_OK, m_standIn.Ctl().InjectDelivery(hSinkB, 1, 0, 0, L"QkJC", 4));
  // The bus delivers on a thread of its own; without this wait the recorded items might be read
  // too early.
  ASSERT_TRUE(m_standIn.Ctl().WaitIdle(10000));
  std::vector<_VEXA_CALLBACK_ITEM> items = dispatch.Items();
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(hSinkA, items[0].hVexaSink);
  EXPECT_EQ(&a, items[0].pSubscribeCallback);
  EXPECT_EQ(std::string("QUFB"), items[0].pData.get());
  EXPECT_EQ(hSinkB, items[1].hVexaSink);
  EXPECT_EQ(&b, items[1].pSubscribeCallback);
  EXPECT_EQ(std::string("QkJC"), items[1].pData.get());
  for (const auto& item : items) {
    EXPECT_TRUE(proxy_test::IsSameGuid(topic, item.guid));
    EXPECT_EQ(4u, item.uiLength);
    EXPECT_EQ(nullptr, item.pContext);
  }
  // Unsubscribing one leaves the other's entry.
  ASSERT_EQ(0, Proxy().Unsubscribe(topic, &a));
  EXPECT_EQ(0u, Peer().SinkOf(topic, &a));
  EXPECT_EQ(hSinkB, Peer().SinkOf(topic, &b));
}

TEST_F(ProxyTest, PublicationReachesEverySubscriberOfTheTopic) {
  Start();
  GUID topic = proxy_test::Topic(6);
  ASSERT_EQ(0, Proxy().Subscribe(topic, &m_a));
  ASSERT_EQ(0, Proxy().Subscribe(topic, &m_b));
  ASSERT_EQ(0, Proxy().Publish(topic, Payload({1, 2, 3, 4}), 4));
  for (RecordingSubscriber* p : {&m_a, &m_b}) {
    ASSERT_TRUE(p->WaitFor(1));
    std::vector<proxy_test::Delivery> got = p->Deliveries();
    EXPECT_EQ((proxy_test::Bytes{1, 2, 3, 4}), got[0].data);
    EXPECT_TRUE(proxy_test::IsSameGuid(topic, got[0].topic));
  }
}

TEST_F(ProxyTest, DeliveryAfterUnsubscribeReachesNobody) {
  RecordingDispatch dispatch;
  Start(&dispatch);
  RecordingSubscriber a;
  GUID topic = proxy_test::Topic(7);
  ASSERT_EQ(0, Proxy().Subscribe(topic, &a));
  DWORD hSink = Peer().SinkOf(topic, &a);
  ASSERT_EQ(0, Proxy().Unsubscribe(topic, &a));
  EXPECT_EQ(1u, Count("Unsubscribe"));
  vexa_test::CLogRecorder log;
  const WCHAR text[] = L"QUFB";
  // Plays a delivery that was already on its way when the subscription ended. The call runs on
  // this thread, so its outcome can be checked at once.
  Proxy().VexaCallback(text, hSink, 4);
  EXPECT_TRUE(dispatch.Items().empty());
  // Only the trace lines of the intake itself.
  std::vector<vexa_test::CLogLine> lines = log.Lines();
  EXPECT_EQ(2u, proxy_test::CountLines(lines, "[vexaep][CVexaEPProxy][DoVexaCallback]"));
  EXPECT_TRUE(HasLine(lines, 0, "[vexaep][CVexaEPProxy][DoVexaCallback] Enter"));
  EXPECT_TRUE(HasLine(lines, 0, "[vexaep][CVexaEPProxy][DoVexaCallback] Leave"));
}

TEST_F(ProxyTest, DeliveriesReachTheRenewedSinks) {
  Start();
  RecordingSubscriber& a = m_a;
  GUID topic = proxy_test::Topic(8);
  ASSERT_EQ(0, Proxy().Subscribe(topic, &a));
  DWORD hOldSink = Peer().SinkOf(topic, &a);
  // The bus now reports itself unhealthy. The sink handle changes in the renewal, while topic and
  // subscriber stay the same.
  m_standIn.Ctl().SetUnhealthy(kEFail);
  // The idle health check renews the subscription.
  ASSERT_TRUE(WaitUntil(
      [&] {
        DWORD hSink = Peer().SinkOf(topic, &a);
        return hSink != 0 && hSink != hOldSink;
      },
      kDeadline));
  // Published only after the new handle is in the registry, so the delivery has to arrive on the
  // renewed sink.
  ASSERT_EQ(0, Proxy().Publish(topic, Payload({9, 8}), 2));
  ASSERT_TRUE(a.WaitFor(1));
  EXPECT_EQ((proxy_test::Bytes{9, 8}), a.Deliveries()[0].data);
}

TEST_F(ProxyTest, DeliveryOnARenewedSinkBeforeItIsRegisteredArrives) {
  Start();
  RecordingSubscriber& a = m_a;
  GUID topic = proxy_test::Topic(9);
  ASSERT_EQ(0, Proxy().Subscribe(topic, &a));
  const DWORD hOldSink = Peer().SinkOf(topic, &a);
  // The renewal stops in the new sink's Subscribe: the sink exists and can
  // deliver, the registry does not know it yet.
  ASSERT_EQ(S_OK, m_standIn.Ctl().Hold("Subscribe"));
  m_standIn.Ctl().SetUnhealthy(kEFail);
  ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Subscribe", 10000));
  // Handles only grow: the first open sink above the old one is the new one.
  DWORD hNewSink = 0;
  // Injecting on a handle that is not an open sink fails, so the loop finds the new sink by
  // trying. The attempt that succeeds is itself the early delivery under test.
  for (DWORD h = hOldSink + 1; h < hOldSink + 64 && hNewSink == 0; ++h)
    if (m_standIn.Ctl().InjectDelivery(h, 1, 0, 0, L"QUFB", 4) == S_OK) hNewSink = h;
  ASSERT_NE(0u, hNewSink);
  ASSERT_TRUE(m_standIn.Ctl().WaitIdle(10000));
  // The entry still carries the old handle, so the delivery that came in on the new one belongs to
  // no known subscription yet.
  EXPECT_EQ(hOldSink, Peer().SinkOf(topic, &a));
  ASSERT_EQ(S_OK, m_standIn.Ctl().Release("Subscribe"));

  // Nothing more was sent after the release: the delivery can only be the one kept back until the
  // new handle was registered. "QUFB" decodes to three times 0x41, the letter A.
  ASSERT_TRUE(a.WaitFor(1));
  EXPECT_EQ((proxy_test::Bytes{'A', 'A', 'A'}), a.Deliveries()[0].data);
  EXPECT_EQ(hNewSink, Peer().SinkOf(topic, &a));
}

// A subscribe stopped in the library's Subscribe: its new sink delivers
// 1-MiB texts before the registry knows it. What is held stays within the
// byte bound and reaches the subscription once it is registered; the rest is
// dropped, and one line counts it.
TEST_F(ProxyTest, DeliveriesHeldForANewSinkStayWithinTheByteBound) {
  const ULONGLONG kHeldBytes = 64ull << 20;  // copies held back at most
  Start(&m_dispatch);
  // A subscription made beforehand gives a known handle from which the search for the new sink can
  // start.
  ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(10), &m_b));
  const DWORD hOtherSink = Peer().SinkOf(proxy_test::Topic(10), &m_b);
  GUID topic = proxy_test::Topic(11);
  vexa_test::CLogRecorder log;
  // Declared outside the block and so destroyed after the hold: on an early exit the held
  // Subscribe is released before the future waits for its thread.
  std::future<int> subscribed;
  {
    CHeldCall hold(m_standIn, "Subscribe");
    ASSERT_TRUE(hold.Held());
    subscribed = std::async(std::launch::async, [&] { return Proxy().Subscribe(topic, &m_a); });
    ASSERT_TRUE(m_standIn.Ctl().WaitHeld("Subscribe", 10000));
    const std::wstring wsText(1u << 20, L'Q');
    const DWORD nSent = 70;
    // Handles only grow: the first open sink above the other one is the new one.
    DWORD hNewSink = 0;
    // The first successful injection counts as delivery number one, which is why the loop after it
    // starts at 1 and sends 69 more to reach 70.
    for (DWORD h = hOtherSink + 1; h < hOtherSink + 64 && hNewSink == 0; ++h)
      if (m_standIn.Ctl().InjectDelivery(h, 1, 0, 0, wsText.c_str(), 1u << 20) == S_OK)
        hNewSink = h;
    ASSERT_NE(0u, hNewSink);
    for (DWORD n = 1; n < nSent; ++n) {
      ASSERT_EQ(S_OK, m_standIn.Ctl().InjectDelivery(hNewSink, 1, 0, 0, wsText.c_str(), 1u << 20));
      ASSERT_TRUE(m_standIn.Ctl().WaitIdle(10000));  // one text at a time in the library
    }
    ASSERT_TRUE(hold.Release());
    ASSERT_EQ(std::future_status::ready, subscribed.wait_for(kDeadline));
    EXPECT_EQ(0, subscribed.get());

    ULONGLONG ullHeldBytes = 0;
    DWORD nHeld = 0;
    for (const auto& item : m_dispatch.Items()) {
      if (item.pSubscribeCallback != &m_a) continue;
      EXPECT_EQ(hNewSink, item.hVexaSink);
      // Each copy takes one byte per character and one for the closing zero, so a text of 1048576
      // characters counts as 1048577 bytes.
      ullHeldBytes += item.uiLength + 1ull;
      ++nHeld;
    }
    EXPECT_LE(ullHeldBytes, kHeldBytes);
    // 67108864 / 1048577 gives 63. A 64th copy would bring the total to 67108928, 64 bytes over
    // the bound. So 63 are kept and the log line counts the other 7. Equality also catches a bound
    // that has become too small.
    EXPECT_EQ(kHeldBytes / ((1u << 20) + 1), nHeld);
    EXPECT_TRUE(HasLine(log.Lines(), 3,
                        "[vexaep][CVexaEPProxy][HoldUnknownSinks] Held Full, nDropped = " +
                            std::to_string(nSent - nHeld)));
  }
}

// A renewal that keeps failing is retried less and less often: not five
// times a second for ever.
TEST_F(ProxyTest, ARenewalThatKeepsFailingBacksOff) {
  Start();
  ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(12), &m_a));
  // Clears the CreateSink call of the subscription itself, so that only attempts at renewal are
  // counted.
  m_standIn.Ctl().Reset();
  // Far more failures than attempts can happen here: no renewal succeeds during the test.
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 100000, kEFail));
  m_standIn.Ctl().SetUnhealthy(kEFail);
  ASSERT_TRUE(WaitUntil([&] { return Count("CreateSink") >= 1; }, kDeadline));
  // Ten seconds from the first failure: 200-ms checks would make 50 attempts.
  EXPECT_FALSE(WaitUntil([&] { return Count("CreateSink") > 12; }, std::chrono::seconds(10)));
  // The other side of the limit: the renewal is tried less often but not given up.
  EXPECT_GE(Count("CreateSink"), 4u);
}

// A renewal that failed is retried while publications keep the worker busy
// every moment, so that its idle check never comes: the subscription gets
// its deliveries again.
TEST_F(ProxyTest, ARenewalThatFailedIsRetriedUnderSteadyPublishing) {
  Start();
  GUID topic = proxy_test::Topic(13);
  ASSERT_EQ(0, Proxy().Subscribe(topic, &m_a));
  const DWORD hOldSink = Peer().SinkOf(topic, &m_a);
  m_standIn.Ctl().Reset();
  std::atomic<bool> bStop{false};
  std::atomic<int> nFailed{0};
  // A joinable thread that is destroyed ends the process. Up to the join the test therefore uses
  // only EXPECT and bool results; an ASSERT that returned early would leave the thread running.
  std::thread publisher([&] {
    while (!bStop.load())
      if (PublishOne(14) != 0) ++nFailed;
  });
  // A failed publication finds the bus unhealthy: the recovery reopens it,
  // and its renewal fails.
  const bool bRunning = WaitUntil([&] { return Count("Publish") >= 1; }, kDeadline);
  EXPECT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 1, kEFail));
  m_standIn.Ctl().SetUnhealthy(kEFail);
  // Armed last because it sets things off. If Publish failed earlier, the recovery could run
  // before CreateSink was set to fail and its renewal would succeed at once.
  EXPECT_EQ(S_OK, m_standIn.Ctl().FailNext("Publish", 1, kEFail));
  // The counters were reset after the start, so a first OpenBus call means that the recovery has
  // reopened the bus.
  const bool bReopened = bRunning && WaitUntil([&] { return Count("OpenBus") >= 1; }, kDeadline);
  const bool bRenewed = bReopened && WaitUntil(
                                         [&] {
                                           DWORD hSink = Peer().SinkOf(topic, &m_a);
                                           return hSink != 0 && hSink != hOldSink;
                                         },
                                         kDeadline);
  // The -1 stands for a publication that was not tried, so that the check after the join cannot
  // pass by accident.
  const int nDelivered = bRenewed ? Proxy().Publish(topic, Payload({7}), 1) : -1;
  bStop.store(true);
  publisher.join();
  ASSERT_TRUE(bReopened);
  ASSERT_TRUE(bRenewed);
  EXPECT_EQ(2u, Count("CreateSink"));  // the failed one, then the retry
  ASSERT_EQ(0, nDelivered);
  ASSERT_TRUE(m_a.WaitFor(1));
  EXPECT_EQ((proxy_test::Bytes{7}), m_a.Deliveries()[0].data);
  // The publication that met the armed failure still returned 0, so the recovery carried it out
  // again and the requester noticed nothing.
  EXPECT_EQ(0, nFailed.load());
}

struct ReplaceCase {
  const char* pszName;
  DWORD hOld, hNew;
  std::map<DWORD, uint8_t> expected;  // sink -> topic number
};

class ProxyReplaceSinkTest : public ProxyTest, public ::testing::WithParamInterface<ReplaceCase> {};

// Works on the registry alone: the proxy is not started and the two entries are put in through the
// peer, so the handles need not exist on the bus.
TEST_P(ProxyReplaceSinkTest, MovesTheEntry) {
  RecordingSubscriber a;
  Peer().AddEntry(10, proxy_test::Topic(1), &a);
  Peer().AddEntry(20, proxy_test::Topic(2), &a);
  EXPECT_EQ(0, Proxy().ReplaceSink(GetParam().hOld, GetParam().hNew));
  std::map<DWORD, uint8_t> got;
  // The last byte of the GUID is the number that Topic() was given, so a small number identifies
  // the entry's topic.
  for (const auto& entry : Peer().Registry()) got[entry.first] = entry.second.guid.Data4[7];
  EXPECT_EQ(GetParam().expected, got);
}

// With sinks 10 (topic 1) and 20 (topic 2) to start from, 10 to 30 moves topic 1 to 30. An unknown
// old sink changes nothing. If the new sink is taken, its entry stays and the old one goes.
// ReplaceSink returns 0 in all three cases.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyReplaceSinkTest,
                         ::testing::Values(ReplaceCase{"Registered", 10, 30, {{20, 2}, {30, 1}}},
                                           ReplaceCase{"NotRegistered", 15, 30, {{10, 1}, {20, 2}}},
                                           ReplaceCase{"NewAlreadyPresent", 10, 20, {{20, 2}}}),
                         [](const ::testing::TestParamInfo<ReplaceCase>& info) {
                           return info.param.pszName;
                         });

struct IntakeCase {
  const char* pszName;
  DWORD hSink;
  const WCHAR* pwszText;
  DWORD dwLen;
  bool bDispatched;
  // Tells a copy that could not be made, which logs an error, from a delivery that is dropped
  // without that line.
  bool bNoMemoryLine;
};

class ProxyIntakeTest : public ProxyTest, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(ProxyIntakeTest, CopiesOrDrops) {
  const IntakeCase& c = GetParam();
  RecordingDispatch dispatch;
  RecordingSubscriber a;
  Peer().SetDispatch(&dispatch);
  Peer().AddEntry(10, proxy_test::Topic(1), &a);
  vexa_test::CLogRecorder log;
  // The intake needs only a dispatcher and a registry entry, so it is called here without a start
  // and finishes before the call returns.
  Proxy().VexaCallback(c.pwszText, c.hSink, c.dwLen);
  std::vector<_VEXA_CALLBACK_ITEM> items = dispatch.Items();
  ASSERT_EQ(c.bDispatched ? 1u : 0u, items.size());
  EXPECT_EQ(c.bNoMemoryLine,
            HasLine(log.Lines(), 3, "[vexaep][CVexaEPProxy][DoVexaCallback] new spData Failed."));
  if (!c.bDispatched) return;
  const _VEXA_CALLBACK_ITEM& item = items[0];
  EXPECT_EQ(c.hSink, item.hVexaSink);
  EXPECT_EQ(&a, item.pSubscribeCallback);
  EXPECT_TRUE(proxy_test::IsSameGuid(proxy_test::Topic(1), item.guid));
  // The length passed on counts the characters only; the zero added behind them is not part of it.
  EXPECT_EQ(c.dwLen, item.uiLength);
  ASSERT_NE(nullptr, item.pData);
  // One byte per character, every one below 0x80 kept as it is.
  EXPECT_EQ(std::string(c.pwszText, c.pwszText + c.dwLen), std::string(item.pData.get(), c.dwLen));
  EXPECT_EQ('\0', item.pData[c.dwLen]);
}

// Not zero-terminated where the length ends: the copy adds the zero.
const WCHAR kDelivered[] = {L'Q', L'U', L'J', L'D', L'X', L'X'};

// With room for the closing zero, 0xFFFFFFFF becomes 2^32, and 0x7FFFFFFF becomes 0x80000000,
// which doubled is 2^32 again. Both must be refused before reading, as the text has six
// characters. A length of 0 is still dispatched, as a buffer with just the zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyIntakeTest,
    ::testing::Values(IntakeCase{"Copied", 10, kDelivered, 4, true, false},
                      IntakeCase{"LengthZeroOneCharacter", 10, kDelivered, 0, true, false},
                      IntakeCase{"UnknownSink", 11, kDelivered, 4, false, false},
                      IntakeCase{"NullTextWithLength", 10, nullptr, 4, false, false},
                      IntakeCase{"SizeBeyond32Bits", 10, kDelivered, 0xFFFFFFFFu, false, true},
                      IntakeCase{"DoubledSizeBeyond32Bits", 10, kDelivered, 0x7FFFFFFFu, false,
                                 true}),
    [](const ::testing::TestParamInfo<IntakeCase>& info) { return info.param.pszName; });

// ---- the registry's index ----

// Two subscribers on the same topics: the registry finds each topic and
// subscriber alone, whatever else it holds.
class ProxyIndexTest : public ProxyTest {
 protected:
  // Gives 80 entries with two subscribers. It is used by value only: EXPECT_EQ takes references,
  // and passing it there directly would need a definition outside the class.
  static const uint8_t kTopics = 40;
  // Alternates the two subscribers topic by topic, so that entries of both are mixed in the order
  // in which the sinks are created.
  void SubscribeBoth() {
    for (uint8_t n = 1; n <= kTopics; ++n) {
      ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(n), &m_a));
      ASSERT_EQ(0, Proxy().Subscribe(proxy_test::Topic(n), &m_b));
    }
  }
};

TEST_F(ProxyIndexTest, DuplicateCheckFindsEachTopicAndSubscriberAmongMany) {
  Start();
  SubscribeBoth();
  DWORD dwBefore = Count("Subscribe");
  for (uint8_t n = 1; n <= kTopics; ++n) {
    // The cast makes the failure message show a number; a uint8_t would be printed as a character.
    EXPECT_EQ(kAlready, Proxy().Subscribe(proxy_test::Topic(n), &m_a)) << int(n);
    EXPECT_EQ(kAlready, Proxy().Subscribe(proxy_test::Topic(n), &m_b)) << int(n);
  }
  EXPECT_EQ(dwBefore, Count("Subscribe"));  // refused before the bus is asked
  // Neighbours in the index's order are not matches.
  RecordingSubscriber c;
  EXPECT_FALSE(Proxy().IsHasSubscribed(proxy_test::Topic(0), &m_a));
  EXPECT_FALSE(Proxy().IsHasSubscribed(proxy_test::Topic(kTopics + 1), &m_b));
  // Topic 20 is registered twice, but not for this third subscriber, so finding the topic alone
  // must not count as a match.
  EXPECT_FALSE(Proxy().IsHasSubscribed(proxy_test::Topic(kTopics / 2), &c));
  EXPECT_EQ(kNotSubscribed, Proxy().Unsubscribe(proxy_test::Topic(kTopics + 1), &m_a));
  EXPECT_EQ(kNotSubscribed, Proxy().Unsubscribe(proxy_test::Topic(kTopics / 2), &c));
}

struct UnsubscribeOneCase {
  const char* pszName;
  uint8_t nTopic;
  bool bFirstSubscriber;  // m_a, else m_b
};

class ProxyUnsubscribeOneTest : public ProxyIndexTest,
                                public ::testing::WithParamInterface<UnsubscribeOneCase> {};

TEST_P(ProxyUnsubscribeOneTest, EndsOnlyThatSubscription) {
  RecordingDispatch& dispatch = m_dispatch;
  Start(&dispatch);
  SubscribeBoth();
  const UnsubscribeOneCase& c = GetParam();
  ISubscribeCallback* pGone = c.bFirstSubscriber ? static_cast<ISubscribeCallback*>(&m_a) : &m_b;
  ISubscribeCallback* pOther = c.bFirstSubscriber ? static_cast<ISubscribeCallback*>(&m_b) : &m_a;
  const GUID topic = proxy_test::Topic(c.nTopic);
  // A copy taken before the change, against which every remaining entry is compared afterwards.
  std::map<DWORD, _VEXA_SUBSCRIBER_ITEM> before = Peer().Registry();
  const DWORD hGone = Peer().SinkOf(topic, pGone), hOther = Peer().SinkOf(topic, pOther);
  ASSERT_NE(0u, hGone);
  ASSERT_NE(0u, hOther);
  DWORD dwUnsubscribes = Count("Unsubscribe");
  ASSERT_EQ(0, Proxy().Unsubscribe(topic, pGone));
  EXPECT_EQ(dwUnsubscribes + 1, Count("Unsubscribe"));
  // Every other entry stays under its own sink.
  before.erase(hGone);
  std::map<DWORD, _VEXA_SUBSCRIBER_ITEM> after = Peer().Registry();
  // The sizes are compared first because the loop only looks for the old entries and would not
  // notice one that was added.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& entry : before) {
    auto it = after.find(entry.first);
    ASSERT_NE(after.end(), it) << entry.first;
    EXPECT_TRUE(proxy_test::IsSameGuid(entry.second.guid, it->second.guid));
    EXPECT_EQ(entry.second.pSubscribeCallback, it->second.pSubscribeCallback);
  }
  EXPECT_FALSE(Proxy().IsHasSubscribed(topic, pGone));
  EXPECT_TRUE(Proxy().IsHasSubscribed(topic, pOther));
  EXPECT_EQ(kNotSubscribed, Proxy().Unsubscribe(topic, pGone));
  // A delivery on the ended sink reaches nobody; the other one's still arrives.
  const WCHAR text[] = L"QUFB";
  Proxy().VexaCallback(text, hGone, 4);
  Proxy().VexaCallback(text, hOther, 4);
  std::vector<_VEXA_CALLBACK_ITEM> items = dispatch.Items();
  // Two deliveries went in and one came out, so the ended sink was looked up and not found.
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(hOther, items[0].hVexaSink);
  EXPECT_EQ(pOther, items[0].pSubscribeCallback);
  // Subscribed again, it is a new entry found like the others.
  ASSERT_EQ(0, Proxy().Subscribe(topic, pGone));
  EXPECT_NE(0u, Peer().SinkOf(topic, pGone));
}

// Topics 1 and 40 are the ends of the range and 20 lies within it, so removal is tried at the
// edges and in the middle, for either subscriber.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyUnsubscribeOneTest,
    ::testing::Values(UnsubscribeOneCase{"FirstTopicFirstSubscriber", 1, true},
                      UnsubscribeOneCase{"MiddleTopicSecondSubscriber", 20, false},
                      UnsubscribeOneCase{"LastTopicFirstSubscriber", 40, true},
                      UnsubscribeOneCase{"LastTopicSecondSubscriber", 40, false}),
    [](const ::testing::TestParamInfo<UnsubscribeOneCase>& info) { return info.param.pszName; });

TEST_F(ProxyTest, TwoEntriesOfOneTopicAndSubscriberEndLowestSinkFirst) {
  Start();
  RecordingSubscriber a;
  // Two requests that passed their checks at once leave two entries.
  Peer().AddEntry(30, proxy_test::Topic(1), &a);
  // Put in after sink 30, so that the lowest handle is not also the oldest entry.
  Peer().AddEntry(10, proxy_test::Topic(1), &a);
  Peer().AddEntry(20, proxy_test::Topic(2), &a);
  // The peer walks a map sorted by handle and returns the first match, so for two entries of one
  // pair it gives the lower sink, 10.
  EXPECT_EQ(10u, Peer().SinkOf(proxy_test::Topic(1), &a));
  ASSERT_EQ(0, Proxy().Unsubscribe(proxy_test::Topic(1), &a));
  std::map<DWORD, _VEXA_SUBSCRIBER_ITEM> got = Peer().Registry();
  EXPECT_EQ(1u, got.count(30));
  EXPECT_EQ(1u, got.count(20));
  // Each call ends one entry: the first took sink 10, this one takes 30, and a third finds
  // nothing. The entry on sink 20 belongs to topic 2 and is left alone.
  ASSERT_EQ(0, Proxy().Unsubscribe(proxy_test::Topic(1), &a));
  EXPECT_EQ(kNotSubscribed, Proxy().Unsubscribe(proxy_test::Topic(1), &a));
  EXPECT_EQ(1u, Peer().Registry().size());
}

TEST_F(ProxyTest, EndpointUninitializeEndsAllItsTopicsAndNoOthers) {
  Start();
  const uint8_t kTopics = 30;
  RecordingSubscriber host;
  // Each endpoint registers itself with the proxy, not the host's subscriber. The two PS endpoints
  // share host and topics, so only their own addresses tell their entries apart.
  CVexaPSEndPointImpl ps, psOther;
  CVexaMREndPointImpl mr;
  ASSERT_EQ(0, ps.Initialize());
  ASSERT_EQ(0, psOther.Initialize());
  ASSERT_EQ(0, mr.Initialize());
  CNullReceiver receiver;
  for (uint8_t n = 1; n <= kTopics; ++n) {
    ASSERT_EQ(0, ps.Subscribe(proxy_test::Topic(n), &host, nullptr));
    ASSERT_EQ(0, psOther.Subscribe(proxy_test::Topic(n), &host, nullptr));
    ASSERT_EQ(0, mr.Receive(proxy_test::Topic(n), &receiver, nullptr));
  }
  // Counts by address, so the caller must pass the pointer the registry holds, already converted
  // to ISubscribeCallback.
  auto entriesOf = [&](const void* pSubscriber) {
    size_t n = 0;
    for (const auto& entry : Peer().Registry())
      if (entry.second.pSubscribeCallback == pSubscriber) ++n;
    return n;
  };
  // Converted to the interface first: with several base classes its address can differ from that
  // of the object, and the void pointer in entriesOf would compare unequal.
  ISubscribeCallback* pPS = static_cast<ISubscribeCallback*>(&ps);
  ISubscribeCallback* pOther = static_cast<ISubscribeCallback*>(&psOther);
  ISubscribeCallback* pMR = static_cast<ISubscribeCallback*>(&mr);
  ASSERT_EQ(kTopics, entriesOf(pPS));
  ASSERT_EQ(kTopics + 1u, entriesOf(pMR));  // and its own ID
  DWORD dwUnsubscribes = Count("Unsubscribe");
  ps.Uninitialize();
  EXPECT_EQ(0u, entriesOf(pPS));
  // One library call per topic, 30 in all: the endpoint's stop ends its subscriptions on the bus
  // as well as in the registry.
  EXPECT_EQ(dwUnsubscribes + kTopics, Count("Unsubscribe"));
  mr.Uninitialize();
  EXPECT_EQ(0u, entriesOf(pMR));
  // Counted from the same starting point: 30 for ps, then 30 topics and the endpoint's own ID for
  // mr, 61 together.
  EXPECT_EQ(dwUnsubscribes + 2 * kTopics + 1, Count("Unsubscribe"));
  EXPECT_EQ(kTopics, entriesOf(pOther));
  for (uint8_t n = 1; n <= kTopics; ++n)
    EXPECT_TRUE(Proxy().IsHasSubscribed(proxy_test::Topic(n), pOther)) << int(n);
  psOther.Uninitialize();
  EXPECT_TRUE(Peer().Registry().empty());
}

}  // namespace
