// Publish and subscribe as a host does it: the module loaded with dlopen,
// endpoints from CreateObject, the stand-in bus of a private install.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ModuleLoader.h"
#include "PSTestSupport.h"
#include "PrivateInstall.h"
#include "RawBus.h"
#include "ScopeExit.h"
#include "StartedModuleSuite.h"
#include "StdoutCapture.h"
#include "VexacControl.h"
#include "genlib/Base64.h"

namespace {

using namespace pubsub_test;

// One module start for the whole suite; each test uses its own topics.
class PSEndToEnd : public TStartedModuleSuite<PSEndToEnd> {
 protected:
  void TearDown() override {
    for (IVexaPSEndPoint*& p : m_endpoints) {
      p->Uninitialize();
      s_module->DestroyObject(L"VexaPSEndPoint", p);
    }
  }

  IVexaPSEndPoint* NewEndPoint() {
    auto* p = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(L"VexaPSEndPoint"));
    EXPECT_NE(nullptr, p);
    if (p == nullptr) return nullptr;
    EXPECT_EQ(VEXAEP_OK, p->Initialize());
    m_endpoints.push_back(p);
    return p;
  }
  // A subscriber that outlives the endpoints' subscriptions, which end in
  // TearDown: no delivery still on its way can reach a destroyed one.
  RecordingSubscriber& NewSubscriber() { return m_subscribers.emplace_back(); }
  static DWORD Calls(const char* pszName) { return s_control->CallCount(pszName); }
  static DWORD OpenSubscriptions() {
    DWORD dwSubs = 0;
    s_control->GetOpenHandles(nullptr, nullptr, nullptr, &dwSubs);
    return dwSubs;
  }

  std::vector<IVexaPSEndPoint*> m_endpoints;
  std::deque<RecordingSubscriber> m_subscribers;
};

const unsigned char kHello[] = {'h', 'e', 'l', 'l', 'o'};

TEST_F(PSEndToEnd, TwoEndpointsOnOneTopicBothReceive) {
  IVexaPSEndPoint* a = NewEndPoint();
  IVexaPSEndPoint* b = NewEndPoint();
  ASSERT_TRUE(a && b);
  RecordingSubscriber &subA = NewSubscriber(), &subB = NewSubscriber();
  int ctxA = 0, ctxB = 0;
  ASSERT_EQ(VEXAEP_OK, a->Subscribe(Topic(10), &subA, &ctxA));
  ASSERT_EQ(VEXAEP_OK, b->Subscribe(Topic(10), &subB, &ctxB));

  ASSERT_EQ(VEXAEP_OK, a->Publish(Topic(10), kHello, sizeof kHello));
  // The bus carried the framed message: type 1, length 5, the payload.
  GUID lastTopic = {};
  std::wstring wstrExpected;
  const Bytes framed = PublishMsg(B("hello"));
  ASSERT_EQ(0,
            GenLib::Base64EncodeW(framed.data(), static_cast<DWORD>(framed.size()), wstrExpected));
  EXPECT_EQ(wstrExpected, s_control->LastPublishedText(&lastTopic));
  EXPECT_TRUE(IsSameGuid(Topic(10), lastTopic));

  ASSERT_TRUE(subA.WaitFor(1));
  ASSERT_TRUE(subB.WaitFor(1));
  for (auto* pair : {&subA, &subB}) {
    const Delivery d = pair->Deliveries()[0];
    EXPECT_TRUE(IsSameGuid(Topic(10), d.topic));
    EXPECT_EQ(B("hello"), d.data);
  }
  EXPECT_EQ(&ctxA, subA.Deliveries()[0].pContext);
  EXPECT_EQ(&ctxB, subB.Deliveries()[0].pContext);
}

TEST_F(PSEndToEnd, SubscriberReceivesWhatAnotherEndpointPublishes) {
  IVexaPSEndPoint* subscriber = NewEndPoint();
  IVexaPSEndPoint* publisher = NewEndPoint();
  ASSERT_TRUE(subscriber && publisher);
  RecordingSubscriber& sub = NewSubscriber();
  ASSERT_EQ(VEXAEP_OK, subscriber->Subscribe(Topic(11), &sub, nullptr));
  const Bytes big(70000, 0xA5);
  // Every byte value, at places that no short period repeats, and a length
  // that leaves a padded last group: its text spans many encoding pieces.
  Bytes huge((1u << 20) + 1);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<BYTE>((i * 131u) ^ (i >> 11));
  ASSERT_EQ(VEXAEP_OK, publisher->Publish(Topic(11), kHello, sizeof kHello));
  ASSERT_EQ(VEXAEP_OK,
            publisher->Publish(Topic(11), big.data(), static_cast<uint32_t>(big.size())));
  ASSERT_EQ(VEXAEP_OK,
            publisher->Publish(Topic(11), huge.data(), static_cast<uint32_t>(huge.size())));
  ASSERT_TRUE(sub.WaitFor(3));
  // In publication order, each payload whole.
  EXPECT_EQ(B("hello"), sub.Deliveries()[0].data);
  EXPECT_EQ(big, sub.Deliveries()[1].data);
  EXPECT_TRUE(huge == sub.Deliveries()[2].data);  // byte-exact (no 1-MiB dump on failure)
}

TEST_F(PSEndToEnd, UnsubscribeStopsDeliveries) {
  IVexaPSEndPoint* a = NewEndPoint();
  IVexaPSEndPoint* b = NewEndPoint();
  ASSERT_TRUE(a && b);
  RecordingSubscriber &subA = NewSubscriber(), &subB = NewSubscriber();
  ASSERT_EQ(VEXAEP_OK, a->Subscribe(Topic(12), &subA, nullptr));
  ASSERT_EQ(VEXAEP_OK, b->Subscribe(Topic(12), &subB, nullptr));
  ASSERT_EQ(VEXAEP_OK, b->Publish(Topic(12), kHello, sizeof kHello));
  ASSERT_TRUE(subA.WaitFor(1));
  ASSERT_TRUE(subB.WaitFor(1));

  const DWORD dwBefore = Calls("Unsubscribe");
  ASSERT_EQ(VEXAEP_OK, a->Unsubscribe(Topic(12)));
  EXPECT_EQ(dwBefore + 1, Calls("Unsubscribe"));
  ASSERT_EQ(VEXAEP_OK, b->Publish(Topic(12), kHello, sizeof kHello));
  // b still receives; once the bus is idle and b has it, a's sink is gone and
  // nothing more can reach a.
  ASSERT_TRUE(subB.WaitFor(2));
  ASSERT_TRUE(s_control->WaitIdle(10000));
  EXPECT_EQ(1u, subA.Count());
  EXPECT_EQ(VEXAEP_E_NOTSUBSCRIBED, a->Unsubscribe(Topic(12)));
}

TEST_F(PSEndToEnd, UninitializeUnsubscribesEveryTopicOnce) {
  IVexaPSEndPoint* a = NewEndPoint();
  ASSERT_NE(nullptr, a);
  RecordingSubscriber& sub = NewSubscriber();
  const DWORD dwSubsBefore = OpenSubscriptions();
  for (uint8_t n : {23, 21, 22}) ASSERT_EQ(VEXAEP_OK, a->Subscribe(Topic(n), &sub, nullptr));
  EXPECT_EQ(dwSubsBefore + 3, OpenSubscriptions());

  const DWORD dwBefore = Calls("Unsubscribe");
  a->Uninitialize();
  EXPECT_EQ(dwBefore + 3, Calls("Unsubscribe"));
  EXPECT_EQ(dwSubsBefore, OpenSubscriptions());
  a->Uninitialize();  // nothing left to undo
  EXPECT_EQ(dwBefore + 3, Calls("Unsubscribe"));
  // The topics can be subscribed again.
  EXPECT_EQ(VEXAEP_OK, a->Subscribe(Topic(21), &sub, nullptr));
}

TEST_F(PSEndToEnd, SecondSubscribeIsRefusedWithoutAProxyCall) {
  IVexaPSEndPoint* a = NewEndPoint();
  ASSERT_NE(nullptr, a);
  RecordingSubscriber &first = NewSubscriber(), &second = NewSubscriber();
  ASSERT_EQ(VEXAEP_OK, a->Subscribe(Topic(13), &first, nullptr));
  const DWORD dwBefore = Calls("Subscribe");
  EXPECT_EQ(VEXAEP_E_ALREADY, a->Subscribe(Topic(13), &second, nullptr));
  EXPECT_EQ(dwBefore, Calls("Subscribe"));
  ASSERT_EQ(VEXAEP_OK, a->Publish(Topic(13), kHello, sizeof kHello));
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(s_control->WaitIdle(10000));
  EXPECT_EQ(0u, second.Count());
}

TEST_F(PSEndToEnd, FailedProxySubscribeKeepsTheEntry) {
  IVexaPSEndPoint* a = NewEndPoint();
  ASSERT_NE(nullptr, a);
  RecordingSubscriber& sub = NewSubscriber();
  // Every attempt of the wrapper fails.
  ASSERT_EQ(S_OK, s_control->FailNext("Subscribe", 3, E_FAIL));
  const int32_t nRet = a->Subscribe(Topic(14), &sub, nullptr);
  EXPECT_NE(VEXAEP_OK, nRet);
  // The entry stayed: a repeated Subscribe is refused without asking the bus.
  const DWORD dwBefore = Calls("Subscribe");
  EXPECT_EQ(VEXAEP_E_ALREADY, a->Subscribe(Topic(14), &sub, nullptr));
  EXPECT_EQ(dwBefore, Calls("Subscribe"));
  // Unsubscribe passes on that the proxy holds nothing, and erases the entry.
  EXPECT_EQ(VEXAEP_E_NOTSUBSCRIBED, a->Unsubscribe(Topic(14)));
  ASSERT_EQ(VEXAEP_OK, a->Subscribe(Topic(14), &sub, nullptr));
  ASSERT_EQ(VEXAEP_OK, a->Publish(Topic(14), kHello, sizeof kHello));
  EXPECT_TRUE(sub.WaitFor(1));
}

TEST_F(PSEndToEnd, ZeroLengthAndInvalidDeliveries) {
  IVexaPSEndPoint* a = NewEndPoint();
  ASSERT_NE(nullptr, a);
  RecordingSubscriber& sub = NewSubscriber();
  int ctx = 0;
  ASSERT_EQ(VEXAEP_OK, a->Subscribe(Topic(15), &sub, &ctx));
  vexa_test::CRawBus bus(s_install->LibraryPath());
  ASSERT_TRUE(bus.Ok());

  vexa_test::CStdoutCapture capture;
  // Same topic, same subscription: delivered in this order.
  ASSERT_TRUE(bus.PublishBytes(Topic(15), Bytes{1, 0, 0}));                      // no type
  ASSERT_TRUE(bus.PublishBytes(Topic(15), Bytes{1, 0, 0, 0, 0, 0}));             // short header
  ASSERT_TRUE(bus.PublishBytes(Topic(15), Bytes{1, 0, 0, 0, 9, 0, 0, 0, 'a'}));  // claims more
  ASSERT_TRUE(bus.PublishBytes(Topic(15), Bytes{2, 0, 0, 0, 1, 0, 0, 0, 'a'}));  // one-way
  ASSERT_TRUE(bus.PublishBytes(Topic(15), Bytes{4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));  // reply
  ASSERT_TRUE(bus.PublishBytes(Topic(15), PublishMsg(Bytes())));  // empty payload
  ASSERT_TRUE(bus.PublishBytes(Topic(15), PublishMsg(B("last"))));
  ASSERT_TRUE(sub.WaitFor(2));
  ASSERT_TRUE(s_control->WaitIdle(10000));
  const auto lines = capture.Lines();

  const auto got = sub.Deliveries();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0u, got[0].dwDataLen);
  EXPECT_EQ(&ctx, got[0].pContext);
  EXPECT_EQ(B("last"), got[1].data);
  size_t nInvalid = 0;
  for (const std::string& line : lines)
    nInvalid += line.find("CVexaPSEndPointImpl::Callback() Param Invalid") != std::string::npos;
  EXPECT_EQ(3u, nInvalid);
}

// DestroyObject without Uninitialize while hundreds of deliveries for the
// endpoint wait in the dispatcher behind one that is running: the destructor
// unsubscribes and waits for them (asan reports any that reach freed memory).
TEST_F(PSEndToEnd, DestroyWhileDeliveriesAreQueued) {
  GateSubscriber gate;
  auto* victim = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(L"VexaPSEndPoint"));
  ASSERT_NE(nullptr, victim);
  // After a failed ASSERT the victim still delivers to the gate: it is
  // destroyed then, with the gate open, before the gate is.
  vexa_test::CAtScopeExit destroyVictim([&] {
    gate.Open();
    if (victim != nullptr) s_module->DestroyObject(L"VexaPSEndPoint", victim);
  });
  IVexaPSEndPoint* publisher = NewEndPoint();
  ASSERT_NE(nullptr, publisher);
  ASSERT_EQ(VEXAEP_OK, victim->Subscribe(Topic(16), &gate, nullptr));
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(VEXAEP_OK, publisher->Publish(Topic(16), kHello, sizeof kHello));
  ASSERT_TRUE(gate.WaitEntered());
  // Every delivery has left the bus: the rest wait in the dispatcher.
  ASSERT_TRUE(s_control->WaitIdle(10000));

  const DWORD dwBefore = Calls("Unsubscribe");
  std::atomic<bool> bDestroying{false};
  std::thread destroyer([&] {
    bDestroying = true;
    s_module->DestroyObject(L"VexaPSEndPoint", victim);
    victim = nullptr;
  });
  while (!bDestroying) std::this_thread::yield();
  gate.Open();
  destroyer.join();
  EXPECT_EQ(dwBefore + 1, Calls("Unsubscribe"));
}

// Host threads working one endpoint at once while deliveries run (for tsan).
TEST_F(PSEndToEnd, ConcurrentOperationsOnOneEndpoint) {
  IVexaPSEndPoint* a = NewEndPoint();
  ASSERT_NE(nullptr, a);
  constexpr int kThreads = 4, kRounds = 20;
  RecordingSubscriber* subs[kThreads];
  for (RecordingSubscriber*& p : subs) p = &NewSubscriber();
  std::atomic<int> nFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const GUID topic = Topic(static_cast<uint8_t>(40 + t));
      for (int r = 0; r < kRounds; ++r) {
        if (a->Subscribe(topic, subs[t], nullptr) != VEXAEP_OK) ++nFailures;
        if (a->Publish(topic, kHello, sizeof kHello) != VEXAEP_OK) ++nFailures;
        if (!subs[t]->WaitFor(static_cast<size_t>(r + 1))) ++nFailures;
        if (a->Unsubscribe(topic) != VEXAEP_OK) ++nFailures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, nFailures.load());
  for (RecordingSubscriber* p : subs) EXPECT_EQ(static_cast<size_t>(kRounds), p->Count());
}

}  // namespace
