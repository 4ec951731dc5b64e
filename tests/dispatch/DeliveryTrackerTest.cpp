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

// What a retired subscriber's destruction saw.
struct CRetired {
  CRecorder* pRecorder = nullptr;
  std::atomic<int> nDestroyed{0};
  size_t nCallsSeen = 0;
  bool bCallbackHadReturned = false;
};

void DestroyRetired(void* pObject) {
  CRetired* pRetired = static_cast<CRetired*>(pObject);
  pRetired->nCallsSeen = pRetired->pRecorder->Count();
  pRetired->bCallbackHadReturned = pRetired->pRecorder->bLastReturned.load();
  delete pRetired->pRecorder;
  // The last touch: the test may end the record's scope once it sees the count.
  ++pRetired->nDestroyed;
}

TEST_F(DeliveryTrackerTest, RetiredSubscriberGoesAfterItsRunningCallbackAndGetsNoHeldRecord) {
  // Retired from a host thread, which waits, and from inside its own first
  // callback, which must not wait.
  for (bool bFromCallback : {false, true}) {
    SCOPED_TRACE(bFromCallback ? "from its own callback" : "from a host thread");
    CGate gate;
    CRetired retired;
    retired.pRecorder = new CRecorder();
    retired.pRecorder->pGate = &gate;
    std::atomic<bool> bRetireReturned{false};
    if (bFromCallback) {
      retired.pRecorder->fnInside = [&] {
        if (bRetireReturned.load()) return;
        CDeliveryTracker::Retire(retired.pRecorder, &DestroyRetired, &retired);
        bRetireReturned = true;
      };
    }
    const DWORD hSink = bFromCallback ? 62 : 61;
    for (BYTE b : {1, 2, 3})
      ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(hSink, retired.pRecorder, {b})));
    ASSERT_TRUE(retired.pRecorder->WaitForCount(1));
    std::future<void> retiring;
    if (bFromCallback) {
      ASSERT_TRUE(WaitUntil([&] { return bRetireReturned.load(); }));
    } else {
      retiring = std::async(std::launch::async, [&] {
        CDeliveryTracker::Retire(retired.pRecorder, &DestroyRetired, &retired);
      });
      EXPECT_EQ(std::future_status::timeout, retiring.wait_for(std::chrono::milliseconds(50)));
    }
    // The callback still runs: nothing destroyed, no new record taken.
    EXPECT_EQ(0, retired.nDestroyed.load());
    EXPECT_NE(0, m_dispatch.Dispatch(MakeItem(hSink, retired.pRecorder, {4})));
    gate.Open();
    if (retiring.valid()) retiring.get();
    ASSERT_TRUE(WaitUntil([&] { return retired.nDestroyed.load() == 1; }));
    EXPECT_EQ(1u, retired.nCallsSeen);
    EXPECT_TRUE(retired.bCallbackHadReturned);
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
