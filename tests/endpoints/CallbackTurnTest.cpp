// What a host may rely on about its callbacks, through the exports: one
// endpoint's callbacks run one at a time; Unsubscribe called from another
// endpoint's callback returns only after the subscriber it ended has; and two
// callbacks that end each other's subscriptions both end at once, the one
// that would close the cycle of waits with 0xE0010001.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PSTestSupport.h"
#include "StartedModuleSuite.h"
#include "StdoutCapture.h"

namespace {

using namespace pubsub_test;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDeadline(20);

bool WaitUntil(const std::function<bool()>& fnDone) {
  const auto tEnd = Clock::now() + kDeadline;
  while (!fnDone()) {
    if (Clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class CSubscriber : public ISubscribeCallback {
 public:
  std::function<void(const GUID&)> fn;
  void Callback(const GUID& guid, unsigned char*, VEXAEP_DWORD, void*) override { fn(guid); }
};

class CallbackTurn : public TStartedModuleSuite<CallbackTurn> {
 protected:
  void TearDown() override {
    for (IVexaPSEndPoint* p : m_endpoints) {
      p->Uninitialize();
      s_module->DestroyObject(L"VexaPSEndPoint", p);
    }
  }
  IVexaPSEndPoint* NewPS() {
    auto* p = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(L"VexaPSEndPoint"));
    EXPECT_NE(nullptr, p);
    if (p != nullptr) {
      EXPECT_EQ(VEXAEP_OK, p->Initialize());
      m_endpoints.push_back(p);
    }
    return p;
  }

  // Declared before the endpoints' list, so that they outlive the
  // endpoints' last callbacks (TearDown's Uninitialize waits for those).
  CSubscriber m_subscribers[8];
  std::vector<IVexaPSEndPoint*> m_endpoints;
};

// One subscriber object without a lock of its own on eight topics of one
// endpoint, four host threads publishing on all of them at once: no two of
// its calls overlap, and every publication arrives.
TEST_F(CallbackTurn, OneSubscriberOnEightTopicsOfAnEndpointIsNeverCalledTwiceAtOnce) {
  const int kTopics = 8;
  const int kThreads = 4;
  const int kPerThread = 200;
  std::atomic<int> nInside{0};
  std::atomic<int> nOverlaps{0};
  std::atomic<int> nCalls{0};
  std::vector<int> vecByTopic(kTopics, 0);  // written by the callbacks without a lock
  IVexaPSEndPoint* pEP = NewPS();
  ASSERT_NE(nullptr, pEP);
  CSubscriber& subscriber = m_subscribers[0];
  subscriber.fn = [&](const GUID& guid) {
    if (nInside.fetch_add(1) != 0) ++nOverlaps;
    ++vecByTopic[guid.Data4[7] % kTopics];
    // Long enough for a second worker to come in if it could.
    const auto tEnd = Clock::now() + std::chrono::microseconds(50);
    while (Clock::now() < tEnd) {
    }
    nInside.fetch_sub(1);
    ++nCalls;
  };
  for (int t = 0; t < kTopics; ++t)
    ASSERT_EQ(VEXAEP_OK, pEP->Subscribe(Topic(static_cast<uint8_t>(t)), &subscriber, nullptr));
  std::vector<std::thread> publishers;
  for (int n = 0; n < kThreads; ++n) {
    publishers.emplace_back([&, n] {
      for (int i = 0; i < kPerThread; ++i) {
        unsigned char b = static_cast<unsigned char>(i);
        EXPECT_EQ(VEXAEP_OK, pEP->Publish(Topic(static_cast<uint8_t>((i + n) % kTopics)), &b, 1));
      }
    });
  }
  for (std::thread& thread : publishers) thread.join();
  EXPECT_TRUE(WaitUntil([&] { return nCalls.load() == kThreads * kPerThread; })) << nCalls.load();
  pEP->Uninitialize();
  EXPECT_EQ(0, nOverlaps.load());
  int nCounted = 0;
  for (int n : vecByTopic) nCounted += n;
  EXPECT_EQ(kThreads * kPerThread, nCounted);
}

// Topic A's subscriber (on one endpoint) unsubscribes topic B of another
// endpoint while B's subscriber is still running: the call returns only
// after B's subscriber has, so the host may free it then.
TEST_F(CallbackTurn, UnsubscribeFromAnotherEndpointsCallbackReturnsAfterItsSubscriber) {
  IVexaPSEndPoint* pA = NewPS();
  IVexaPSEndPoint* pB = NewPS();
  ASSERT_NE(nullptr, pA);
  ASSERT_NE(nullptr, pB);
  std::atomic<bool> bBInside{false};
  std::atomic<bool> bBReturned{false};
  std::atomic<bool> bAEnded{false};
  std::atomic<bool> bReturnedFirst{false};
  std::atomic<int> nResult{-1};
  m_subscribers[1].fn = [&](const GUID&) {
    bBInside.store(true);
    // A slow subscriber: still running when A's call comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bBReturned.store(true);
  };
  m_subscribers[0].fn = [&](const GUID&) {
    if (!WaitUntil([&] { return bBInside.load(); })) return;
    nResult.store(pB->Unsubscribe(Topic(21)));
    bReturnedFirst.store(bBReturned.load());
    bAEnded.store(true);
  };
  ASSERT_EQ(VEXAEP_OK, pA->Subscribe(Topic(20), &m_subscribers[0], nullptr));
  ASSERT_EQ(VEXAEP_OK, pB->Subscribe(Topic(21), &m_subscribers[1], nullptr));
  unsigned char b = 1;
  ASSERT_EQ(VEXAEP_OK, pB->Publish(Topic(21), &b, 1));
  ASSERT_EQ(VEXAEP_OK, pA->Publish(Topic(20), &b, 1));
  ASSERT_TRUE(WaitUntil([&] { return bAEnded.load(); }));
  EXPECT_EQ(VEXAEP_OK, nResult.load());
  EXPECT_TRUE(bReturnedFirst.load());
}

// A's subscriber ends B's subscription while B's subscriber ends A's, each
// once the other has started: waiting for each other would never end. The
// call that would close the cycle returns 0xE0010001 at once with a
// level-3 line; the other one then waits for that subscriber and returns 0.
TEST_F(CallbackTurn, TwoSubscribersEndingEachOthersSubscriptionsBothEndAtOnce) {
  IVexaPSEndPoint* pA = NewPS();
  IVexaPSEndPoint* pB = NewPS();
  ASSERT_NE(nullptr, pA);
  ASSERT_NE(nullptr, pB);
  std::atomic<bool> bIn[2] = {};
  std::atomic<bool> bEnded[2] = {};
  std::atomic<int> nResult[2] = {{-1}, {-1}};
  std::atomic<long long> llMs[2] = {{-1}, {-1}};
  IVexaPSEndPoint* pOther[2] = {pB, pA};
  const GUID topics[2] = {Topic(30), Topic(31)};
  for (int i = 0; i < 2; ++i) {
    m_subscribers[i].fn = [&, i](const GUID&) {
      bIn[i].store(true);
      if (!WaitUntil([&] { return bIn[1 - i].load(); })) return;
      const auto t0 = Clock::now();
      nResult[i].store(pOther[i]->Unsubscribe(topics[1 - i]));
      llMs[i].store(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
      bEnded[i].store(true);
    };
  }
  ASSERT_EQ(VEXAEP_OK, pA->Subscribe(topics[0], &m_subscribers[0], nullptr));
  ASSERT_EQ(VEXAEP_OK, pB->Subscribe(topics[1], &m_subscribers[1], nullptr));
  vexa_test::CStdoutCapture capture;
  unsigned char b = 1;
  ASSERT_EQ(VEXAEP_OK, pA->Publish(topics[0], &b, 1));
  ASSERT_EQ(VEXAEP_OK, pB->Publish(topics[1], &b, 1));
  ASSERT_TRUE(WaitUntil([&] { return bEnded[0].load() && bEnded[1].load(); }));
  for (int i = 0; i < 2; ++i) EXPECT_LT(llMs[i].load(), 1000) << i;
  const int nCycle = (nResult[0].load() == VEXAEP_E_WAIT) + (nResult[1].load() == VEXAEP_E_WAIT);
  const int nOk = (nResult[0].load() == VEXAEP_OK) + (nResult[1].load() == VEXAEP_OK);
  EXPECT_EQ(1, nCycle) << std::hex << nResult[0].load() << " " << nResult[1].load();
  EXPECT_EQ(1, nOk);
  size_t nLines = 0;
  for (const std::string& line : capture.Lines())
    if (line.find("[Unsubscribe] The Subscriber Waits For This Thread, Not Waited For") !=
        std::string::npos)
      ++nLines;
  EXPECT_EQ(1u, nLines);
}

}  // namespace
