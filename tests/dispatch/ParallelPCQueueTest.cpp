// CParallelPCQueue: ordering per sink, parallel sinks, decoding, failures of
// subscribers and of start-up, stop during a callback, back-pressure.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "DispatchTestSupport.h"
#include "compat/posix/seams.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/ParallelPCQueue.h"
#include "dispatch/WorkerSuspension.h"

using namespace dispatch_test;

namespace {

constexpr int kFail = static_cast<int>(0xE0010000);

// Workers ended, each once: through their own exit check, or (woken by the
// stop, or still draining) through the drain loop's.
size_t WorkerEnds(CStdoutCapture& capture) {
  return capture.Count(": Exit\n") + capture.Count(": LoopDrainSubscribeItem Exit\n");
}

class ParallelPCQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_bStarted) m_dispatch.Uninitialize();
    CompatSeamReset();
  }
  void Start() {
    ASSERT_EQ(0, m_dispatch.Initialize());
    m_bStarted = true;
  }

  CStdoutCapture m_capture;
  CParallelPCQueue m_dispatch;
  bool m_bStarted = false;
};

struct IncompleteCase {
  const char* pszName;
  void (*fnBreak)(_VEXA_CALLBACK_ITEM&);
};

TEST_F(ParallelPCQueueTest, IncompleteRecordsAreRefusedAndNeverDelivered) {
  Start();
  CRecorder recorder;
  const IncompleteCase cases[] = {
      {"no sink", [](_VEXA_CALLBACK_ITEM& item) { item.hVexaSink = 0; }},
      {"no subscriber", [](_VEXA_CALLBACK_ITEM& item) { item.pSubscribeCallback = nullptr; }},
      {"no text", [](_VEXA_CALLBACK_ITEM& item) { item.pData.reset(); }},
      {"length 0", [](_VEXA_CALLBACK_ITEM& item) { item.uiLength = 0; }},
  };
  for (const IncompleteCase& c : cases) {
    _VEXA_CALLBACK_ITEM item = MakeItem(7, &recorder, {9});
    c.fnBreak(item);
    EXPECT_EQ(kFail, m_dispatch.Dispatch(item)) << c.pszName;
  }
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&recorder));
  // A complete record behind them is the only one that arrives.
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(7, &recorder, {42})));
  ASSERT_TRUE(recorder.WaitForCount(1));
  m_dispatch.Uninitialize();
  m_bStarted = false;
  ASSERT_EQ(1u, recorder.Count());
  EXPECT_EQ(42, recorder.Deliveries()[0].data[0]);
}

TEST_F(ParallelPCQueueTest, TenRecordsOfOneSinkArriveInOrderOnOneThread) {
  Start();
  CRecorder recorder;
  for (BYTE i = 0; i < 10; ++i)
    ASSERT_EQ(0,
              m_dispatch.Dispatch(MakeItem(0x51, &recorder, {i}, reinterpret_cast<void*>(0x99))));
  ASSERT_TRUE(recorder.WaitForCount(10));
  const std::vector<Delivery> deliveries = recorder.Deliveries();
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < deliveries.size(); ++i) {
    EXPECT_EQ(1u, deliveries[i].dwDataLen);
    EXPECT_EQ(i, deliveries[i].data[0]);
    EXPECT_EQ(reinterpret_cast<void*>(0x99), deliveries[i].pContext);
    EXPECT_EQ(0x11223344u, deliveries[i].topic.Data1);
    threads.insert(deliveries[i].thread);
  }
  EXPECT_EQ(1u, threads.size());
  EXPECT_NE(std::this_thread::get_id(), *threads.begin());
}

TEST_F(ParallelPCQueueTest, SixSinksRunFiveInParallelAndTheSixthWaitsForAFreeWorker) {
  Start();
  // Declared first so it outlives the recorders: their destructors wait for
  // the callbacks that still count on it.
  std::atomic<int> nInside{0};
  CGate gates[6];
  CRecorder recorders[6];
  for (int i = 0; i < 6; ++i) {
    recorders[i].pGate = &gates[i];
    recorders[i].fnInside = [&nInside] { ++nInside; };
  }
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(100 + i, &recorders[i], {static_cast<BYTE>(i)})));

  // Five callbacks run at once; the transfer thread holds the sixth back.
  ASSERT_TRUE(WaitUntil([&] { return nInside.load() == 5; }));
  ASSERT_TRUE(m_capture.WaitFor("[PlaceOrHold] No Worker Takes It Now, Held"));
  EXPECT_EQ(0u, recorders[5].Count());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(1u, recorders[i].Count());
    threads.insert(recorders[i].Deliveries()[0].thread);
  }
  EXPECT_EQ(5u, threads.size());

  // Freeing one worker lets the sixth sink in, on that worker's thread.
  gates[2].Open();
  ASSERT_TRUE(recorders[5].WaitForCount(1));
  EXPECT_EQ(recorders[2].Deliveries()[0].thread, recorders[5].Deliveries()[0].thread);
  for (CGate& gate : gates) gate.Open();
}

TEST_F(ParallelPCQueueTest, FourBytesArriveWithATrailingZeroByte) {
  Start();
  CRecorder recorder;
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(3, &recorder, {1, 2, 3, 4})));
  ASSERT_TRUE(recorder.WaitForCount(1));
  const Delivery d = recorder.Deliveries()[0];
  EXPECT_EQ(4u, d.dwDataLen);
  EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), d.data);
  EXPECT_EQ(0, d.nTerminator);
  ASSERT_TRUE(m_capture.WaitFor("[InvokeCallback] dwDataLen\xEF\xBC\x9A 4\n"));
  EXPECT_EQ(1u, m_capture.Count("[InvokeCallback]  hVexaSink\xEF\xBC\x9A 3\n"));
}

TEST_F(ParallelPCQueueTest, AnIncompleteLastGroupAloneArrivesEmpty) {
  Start();
  CRecorder recorder;
  // The codec asks room for it but writes no byte: a delivery of length 0.
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeTextItem(8, &recorder, L"YQ")));
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(0u, recorder.Deliveries()[0].dwDataLen);
  EXPECT_EQ(0, recorder.Deliveries()[0].nTerminator);
}

TEST_F(ParallelPCQueueTest, TextsThatDoNotDecodeAreDroppedWithoutAFailureLine) {
  Start();
  CRecorder recorder;
  // An invalid character, line breaks only, spaces only: no Base64 character;
  // characters beyond ASCII, one of them with 'A' as its low byte.
  for (const wchar_t* pwszText : {L"AQ$D", L"\n", L"    ", L"AQI\u00e9", L"AQI\u0141"})
    ASSERT_EQ(0, m_dispatch.Dispatch(MakeTextItem(9, &recorder, pwszText)));
  // The same sink's next record shows the earlier ones were handled.
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(9, &recorder, {5, 6})));
  ASSERT_TRUE(recorder.WaitForCount(1));
  ASSERT_TRUE(WaitUntil([&] { return CDeliveryTracker::GetPendingDeliveries(&recorder) == 0; }));
  EXPECT_EQ(1u, recorder.Count());
  EXPECT_EQ((std::vector<BYTE>{5, 6}), recorder.Deliveries()[0].data);
  EXPECT_EQ(0, recorder.Deliveries()[0].nTerminator);
  EXPECT_EQ(0u, m_capture.Count("Error"));
  EXPECT_EQ(1u, m_capture.Count("[InvokeCallback] dwDataLen"));
}

// The text can be the size of a large payload several times over: it is
// not held while the subscriber runs (which may send, and wait, from there).
TEST_F(ParallelPCQueueTest, RecordsTextIsReleasedBeforeTheSubscriberRuns) {
  Start();
  CRecorder recorder;
  std::weak_ptr<char[]> wpText;
  // -1 until the callback has looked; then whether the text was gone.
  std::atomic<int> nReleasedInside{-1};
  recorder.fnInside = [&] { nReleasedInside = WaitUntil([&] { return wpText.expired(); }); };
  {
    _VEXA_CALLBACK_ITEM item = MakeItem(4, &recorder, std::vector<BYTE>(3000, 0x5A));
    wpText = item.pData;
    ASSERT_EQ(0, m_dispatch.Dispatch(item));
  }  // the dispatcher's copies are the only ones left
  ASSERT_TRUE(WaitUntil([&] { return nReleasedInside.load() != -1; }));
  EXPECT_EQ(1, nReleasedInside.load());
  EXPECT_EQ(std::vector<BYTE>(3000, 0x5A), recorder.Deliveries()[0].data);
  EXPECT_EQ(0, recorder.Deliveries()[0].nTerminator);
}

TEST_F(ParallelPCQueueTest, ThrowingSubscriberIsLoggedAndTheNextRecordArrives) {
  Start();
  CRecorder recorder;
  recorder.nThrowOnCall = 0;
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(4, &recorder, {1})));
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(4, &recorder, {2})));
  ASSERT_TRUE(recorder.WaitForCount(2));
  ASSERT_TRUE(m_capture.WaitFor("[vexaep][CParallelPCQueue][InvokeCallback] Exception Error"));
  EXPECT_EQ(1u, m_capture.Count("Exception Error"));
  EXPECT_EQ(2, recorder.Deliveries()[1].data[0]);
  // The same worker served both.
  EXPECT_EQ(recorder.Deliveries()[0].thread, recorder.Deliveries()[1].thread);
}

TEST_F(ParallelPCQueueTest, UninitializeWaitsForARunningCallback) {
  Start();
  CGate gate;
  CRecorder recorder;
  recorder.pGate = &gate;
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(8, &recorder, {1})));
  ASSERT_TRUE(recorder.WaitForCount(1));

  std::future<bool> stopped = std::async(std::launch::async, [&] {
    m_dispatch.Uninitialize();
    return recorder.bLastReturned.load();
  });
  // The transfer thread has ended and the workers are being joined.
  ASSERT_TRUE(m_capture.WaitFor("[UnInitWorkThread]  m_mapWorkThreadInfo.size(): 5"));
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(0)));
  gate.Open();
  EXPECT_TRUE(stopped.get());  // the callback had returned before Uninitialize did
  m_bStarted = false;
  EXPECT_EQ(5u, WorkerEnds(m_capture));
}

struct StartFailureCase {
  CompatSeam eSeam;
  int nNth;
  int nWorkersStarted;
  int nDataFreed;  // worker records freed, started or not
  const char* pszLine;
};

class ParallelPCQueueStartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(ParallelPCQueueStartFailureTest, StopsAndFreesWhatWasStartedOnce) {
  const StartFailureCase& c = GetParam();
  CStdoutCapture capture;
  {
    CParallelPCQueue dispatch;
    CompatSeamFailNth(c.eSeam, c.nNth);
    EXPECT_EQ(kFail, dispatch.Initialize());
    CompatSeamReset();
    EXPECT_EQ(1u, capture.Count(c.pszLine));
    EXPECT_EQ(0u, capture.Count("[Initialize] Ok"));
    EXPECT_EQ(static_cast<size_t>(c.nWorkersStarted), capture.Count("New Work Thread Tid: "));
    // Each started worker was stopped once and its data freed once.
    EXPECT_EQ(static_cast<size_t>(c.nWorkersStarted), WorkerEnds(capture));
    EXPECT_EQ(static_cast<size_t>(c.nDataFreed), capture.Count("[DelWorkThreadData] Enter"));
    if (c.nWorkersStarted > 0) {
      const std::string strSize =
          "m_mapWorkThreadInfo.size(): " + std::to_string(c.nWorkersStarted) + "\n";
      EXPECT_EQ(1u, capture.Count(strSize));
    }
    // A second stop finds nothing left, and the stopped object takes nothing.
    dispatch.Uninitialize();
    CRecorder recorder;
    EXPECT_EQ(kFail, dispatch.Dispatch(MakeItem(1, &recorder, {1})));
    EXPECT_EQ(c.nDataFreed, static_cast<int>(capture.Count("[DelWorkThreadData] Enter")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seams, ParallelPCQueueStartFailureTest,
    ::testing::Values(
        StartFailureCase{kSeamBeginThread, 3, 2, 3,
                         "[InitWorkThread] _beginthreadex Work Thread Error"},
        StartFailureCase{kSeamCreateEvent, 3, 2, 2, "[NewWorkThreadData] CreateEventW Error: 8"},
        StartFailureCase{kSeamBeginThread, 1, 0, 1,
                         "[InitWorkThread] _beginthreadex Work Thread Error"},
        StartFailureCase{kSeamBeginThread, 6, 5, 5, "[InitTransferThread] _beginthreadex Error"}));

TEST(ParallelPCQueueLifetimeTest, DestroyingAStartedDispatcherStopsItsThreadsFirst) {
  CStdoutCapture capture;
  CRecorder recorder;
  {
    CParallelPCQueue dispatch;
    ASSERT_EQ(0, dispatch.Initialize());
    ASSERT_EQ(0, dispatch.Dispatch(MakeItem(2, &recorder, {1})));
    ASSERT_TRUE(recorder.WaitForCount(1));
  }
  const std::string strText = capture.Text();
  const size_t posDestroy = strText.find("[~CParallelPCQueue] Enter");
  ASSERT_NE(std::string::npos, posDestroy);
  EXPECT_NE(std::string::npos, strText.find("[Uninitialize] Leave", posDestroy));
  EXPECT_EQ(5u, WorkerEnds(capture));
}

TEST(ParallelPCQueueBackPressureTest, FullQueueFailsDispatchAfterItsTimeOut) {
  CStdoutCapture capture;
  CRecorder recorder;
  {
    // Never started: nothing consumes, so the queue fills up.
    CParallelPCQueue dispatch;
    const _VEXA_CALLBACK_ITEM item = MakeItem(1, &recorder, {1});
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(0, dispatch.Dispatch(item)) << i;
    const auto tStart = Clock::now();
    EXPECT_EQ(kFail, dispatch.Dispatch(item));
    EXPECT_GE(Clock::now() - tStart, std::chrono::milliseconds(2900));
    EXPECT_EQ(1u, capture.Count("[vexaep][CParallelPCQueue][Dispatch] Produce Error"));
    EXPECT_EQ(100000, CDeliveryTracker::GetPendingDeliveries(&recorder));
    // Used by this record and the 100000 queued copies.
    EXPECT_EQ(100001, item.pData.use_count());
  }
  // Destroying the dispatcher discards what it still held.
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&recorder));
  EXPECT_EQ(0u, recorder.Count());
}

}  // namespace

// A callback that waits for another worker (as SyncSend does for its reply)
// suspends its worker: the records queued behind it run on another worker,
// in their order, while it waits; the last worker that is not suspended
// cannot be suspended, since nothing could be delivered any more.
TEST_F(ParallelPCQueueTest, ASuspendedWorkerHandsTheRecordsBehindItOnAndTheLastOneStays) {
  Start();
  const int kWorkers = 5;
  std::atomic<int> nStates[3] = {};
  std::atomic<bool> bBehindRan{false};
  std::set<std::thread::id> suspendedThreads;
  std::mutex mutexThreads;
  CGate release;
  // Declared before the recorders, which wait for their callbacks.
  CRecorder waiters[kWorkers];
  CRecorder ordered;
  for (CRecorder& waiter : waiters) {
    waiter.fnInside = [&] {
      CWorkerSuspension suspension;
      ++nStates[suspension.State()];
      if (suspension.State() != CWorkerSuspension::eSuspended) return;
      {
        std::lock_guard<std::mutex> lock(mutexThreads);
        suspendedThreads.insert(std::this_thread::get_id());
      }
      release.Wait();
    };
  }
  // The first record of sink 0x70 waits suspended; the three behind it on
  // the same sink must not wait for it.
  ordered.fnInside = [&] {
    if (ordered.Count() != 1) return;
    CWorkerSuspension suspension;
    ASSERT_EQ(CWorkerSuspension::eSuspended, suspension.State());
    bBehindRan.store(WaitUntil([&] { return ordered.Count() == 4; }));
  };
  for (BYTE i = 0; i < 4; ++i) ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(0x70, &ordered, {i})));
  ASSERT_TRUE(WaitUntil([&] { return bBehindRan.load() && ordered.bLastReturned.load(); }));
  const std::vector<Delivery> deliveries = ordered.Deliveries();
  ASSERT_EQ(4u, deliveries.size());
  for (BYTE i = 0; i < 4; ++i) EXPECT_EQ(i, deliveries[i].data[0]);
  EXPECT_NE(deliveries[0].thread, deliveries[1].thread);

  // Four of five workers suspended: the fifth stays, and after them all a
  // record of another sink still runs.
  for (int i = 0; i < kWorkers; ++i)
    ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(0x80 + i, &waiters[i], {1})));
  ASSERT_TRUE(WaitUntil([&] {
    return nStates[CWorkerSuspension::eSuspended].load() == kWorkers - 1 &&
           nStates[CWorkerSuspension::eLastWorker].load() == 1;
  }));
  CRecorder late;
  ASSERT_EQ(0, m_dispatch.Dispatch(MakeItem(0x90, &late, {2})));
  ASSERT_TRUE(late.WaitForCount(1));
  release.Open();
  EXPECT_EQ(0, nStates[CWorkerSuspension::eNotWorker].load());
  {
    std::lock_guard<std::mutex> lock(mutexThreads);
    EXPECT_EQ(static_cast<size_t>(kWorkers - 1), suspendedThreads.size());
  }
  CWorkerSuspension onATestThread;
  EXPECT_EQ(CWorkerSuspension::eNotWorker, onATestThread.State());
}
