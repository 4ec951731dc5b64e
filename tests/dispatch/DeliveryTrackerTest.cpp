// CDeliveryTracker with the dispatcher: waiting for a subscriber's deliveries,
// waiting from inside its own callback, and records discarded at stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "DispatchTestSupport.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/ParallelPCQueue.h"

using namespace dispatch_test;

namespace {

class DeliveryTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, m_dispatch.Initialize()); }
  void TearDown() override { m_dispatch.Uninitialize(); }

  CStdoutCapture m_capture;
  CParallelPCQueue m_dispatch;
};

TEST_F(DeliveryTrackerTest, WaitReturnsOnlyAfterTheLastCallbackReturned) {
  CGate gate;
  CRecorder recorder;
  CRecorder other;
  recorder.pGate = &gate;
  // Two sinks of one subscriber, so two of its callbacks run at once.
  for (DWORD hSink : {21u, 21u, 22u})
    ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(hSink, &recorder, {1})));
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(23, &other, {1})));
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(3, CDeliveryTracker::GetPendingDeliveries(&recorder));

  std::atomic<int> nRunningAtReturn{-1};
  std::future<void> waited = std::async(std::launch::async, [&] {
    CDeliveryTracker::WaitForDeliveries(&recorder);
    nRunningAtReturn = CDeliveryTracker::GetPendingDeliveries(&recorder);
  });
  // Another subscriber's deliveries do not hold the wait up.
  ASSERT_TRUE(other.WaitForCount(1));
  EXPECT_EQ(std::future_status::timeout, waited.wait_for(std::chrono::milliseconds(0)));
  gate.Open();
  waited.get();
  EXPECT_EQ(3u, recorder.Count());
  EXPECT_TRUE(recorder.bLastReturned.load());
  EXPECT_EQ(0, nRunningAtReturn.load());
}

TEST_F(DeliveryTrackerTest, WaitFromInsideTheSubscribersOwnCallbackReturnsAtOnce) {
  // Declared first so that it outlives the recorder, whose destructor waits
  // for the callbacks that set it.
  std::atomic<bool> bWaitedInside{false};
  CGate gate;
  CRecorder recorder;
  recorder.fnInside = [&] {
    CDeliveryTracker::WaitForDeliveries(&recorder);
    bWaitedInside = true;
  };
  // A second pending record of the same sink: waiting for it inside the
  // first callback would never end.
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(31, &recorder, {1})));
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(31, &recorder, {2})));
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_TRUE(bWaitedInside.load());
  CDeliveryTracker::WaitForDeliveries(&recorder);
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&recorder));
}

TEST_F(DeliveryTrackerTest, RecordsDiscardedAtStopBringTheCountToZero) {
  CGate gate;
  CRecorder recorder;
  recorder.pGate = &gate;
  // One running, 100 in the worker, one held by the transfer thread, the
  // rest still in the dispatcher's queue.
  const _VEXA_CALLBACK_ITEM item = MakeItem(41, &recorder, {7});
  for (int i = 0; i < 150; ++i) ASSERT_EQ(0, m_dispatch.Dispatch(item));
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(150, CDeliveryTracker::GetPendingDeliveries(&recorder));

  std::future<void> waited =
      std::async(std::launch::async, [&] { CDeliveryTracker::WaitForDeliveries(&recorder); });
  std::future<void> stopped = std::async(std::launch::async, [&] { m_dispatch.Uninitialize(); });
  ASSERT_TRUE(m_capture.WaitFor("[TransferThreadRoutine] Exit"));
  gate.Open();
  stopped.get();
  waited.get();
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&recorder));
  EXPECT_EQ(1u, recorder.Count());
  EXPECT_EQ(1, item.pData.use_count());  // every discarded copy released its text
}

// One retirement: what the subscriber's destruction saw, and the gates its
// first callback waits at.
struct CRetirement {
  CGate queued;  // opened once all the test's records are in the dispatcher
  CGate gate;    // holds the first callback until the test has looked
  CRecorder* pRecorder = nullptr;
  std::atomic<bool> bRetireReturned{false};
  std::atomic<int> nDestroyed{0};
  size_t nCallsSeen = 0;
  bool bCallbackHadReturned = false;
};

void* DestroyRetired(void* pObject) {
  CRetirement* pRetirement = static_cast<CRetirement*>(pObject);
  CRecorder* pRecorder = pRetirement->pRecorder;
  pRetirement->nCallsSeen = pRecorder->Count();
  pRetirement->bCallbackHadReturned = pRecorder->bLastReturned.load();
  pRecorder->~CRecorder();
  // The last touch: the test may go on once it sees the count.
  ++pRetirement->nDestroyed;
  return pRecorder;
}

// The retirements are the fixture's, so that a callback still running or a
// destruction run at the dispatcher's stop finds them when an assertion ends
// the test body early; the gates open before the stop.
class DeliveryTrackerRetireTest : public DeliveryTrackerTest {
 protected:
  void TearDown() override {
    for (CRetirement& retirement : m_retirements) {
      retirement.queued.Open();
      retirement.gate.Open();
    }
    DeliveryTrackerTest::TearDown();
  }

  CRetirement m_retirements[2];
};

TEST_F(DeliveryTrackerRetireTest, RetiredSubscriberGoesAfterItsRunningCallbackAndGetsNoHeldRecord) {
  // Retired from a host thread, which waits, and from inside its own first
  // callback, which must not wait.
  for (bool bFromCallback : {false, true}) {
    SCOPED_TRACE(bFromCallback ? "from its own callback" : "from a host thread");
    CRetirement& retirement = m_retirements[bFromCallback ? 1 : 0];
    retirement.pRecorder = new CRecorder();
    retirement.pRecorder->pGate = &retirement.gate;
    if (bFromCallback) {
      retirement.pRecorder->fnInside = [&retirement] {
        if (retirement.bRetireReturned.load()) return;
        retirement.queued.Wait();
        CDeliveryTracker::Retire(retirement.pRecorder, &DestroyRetired, &retirement);
        retirement.bRetireReturned = true;
      };
    }
    const DWORD hSink = bFromCallback ? 62 : 61;
    for (BYTE b : {1, 2, 3})
      ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(hSink, retirement.pRecorder, {b})));
    retirement.queued.Open();
    ASSERT_TRUE(retirement.pRecorder->WaitForCount(1));
    std::future<void> retiring;
    if (bFromCallback) {
      ASSERT_TRUE(WaitUntil([&] { return retirement.bRetireReturned.load(); }));
    } else {
      retiring = std::async(std::launch::async, [&retirement] {
        CDeliveryTracker::Retire(retirement.pRecorder, &DestroyRetired, &retirement);
      });
      ASSERT_TRUE(WaitUntil([&] { return CDeliveryTracker::IsRetired(retirement.pRecorder); }));
      EXPECT_EQ(std::future_status::timeout, retiring.wait_for(std::chrono::milliseconds(0)));
    }
    // The callback still runs: nothing destroyed, no new record taken.
    EXPECT_EQ(0, retirement.nDestroyed.load());
    EXPECT_NE(0, m_dispatch.Dispatch(MakeItem(hSink, retirement.pRecorder, {4})));
    retirement.gate.Open();
    if (retiring.valid()) retiring.get();
    ASSERT_TRUE(WaitUntil([&] { return retirement.nDestroyed.load() == 1; }));
    EXPECT_EQ(1u, retirement.nCallsSeen);
    EXPECT_TRUE(retirement.bCallbackHadReturned);
  }
}

TEST(DeliveryTrackerNoDispatchTest, UnknownOrNullSubscribersDoNotWait) {
  CRecorder recorder;
  CDeliveryTracker::WaitForDeliveries(nullptr);
  CDeliveryTracker::WaitForDeliveries(&recorder);
  CDeliveryTracker::Finished(&recorder);  // never below zero
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&recorder));
  CDeliveryTracker::Accepted(&recorder);
  EXPECT_EQ(1, CDeliveryTracker::GetPendingDeliveries(&recorder));
  CDeliveryTracker::Finished(&recorder);
  CDeliveryTracker::WaitForDeliveries(&recorder);
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&recorder));
}

}  // namespace
