// The bounded queues: order, capacity, time-outs, a mutex held elsewhere,
// an abandoned mutex, element ownership at destruction, many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "compat/posix/seams.h"
#include "genlib/GenPCQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks the bounded queues at their edges: order, full and empty, time-outs, a lost or busy
// mutex, and who owns queued elements. A time-out of 0 asks for an answer without waiting, while
// the timed tests measure on a steady clock and accept a few milliseconds less than requested. To
// make the lock unavailable, Exposed hands the queue's mutex to MutexHolder, which takes it on a
// thread of its own. Failed object creation is provoked by a seam armed just before the queue is
// constructed and reset just after.
long ElapsedMs(Clock::time_point tStart) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
}

// The shared payload makes copies countable: its use count tells whether the queue still holds one
// after Consume or after its own destruction.
struct Record {
  int nValue = 0;
  std::shared_ptr<int> spPayload;
};

// Gives tests the queue's mutex so that another thread can hold it.
template <class TQueue>
class Exposed : public TQueue {
 public:
  // The this-> is required: the base depends on a template parameter, so a bare m_hMutex would not
  // be looked up there.
  HANDLE Mutex() const { return this->m_hMutex; }
};

// Holds a mutex on its own thread until told to let go (or ends while
// holding it, which abandons it).
class MutexHolder {
 public:
  // Returns once the thread has reported its wait, so a test can rely on the mutex being taken.
  // The thread is needed because a Win32 mutex belongs to a thread and can be taken again by its
  // owner; held by the test's own thread, it would not block the queue.
  MutexHolder(HANDLE hMutex, bool bAbandon) {
    m_thread = std::thread([this, hMutex, bAbandon] {
      // Stored before m_hTaken is set, so the constructor reads the final result once its own wait
      // returns.
      m_bOwned = WaitForSingleObject(hMutex, INFINITE) == WAIT_OBJECT_0;
      SetEvent(m_hTaken);
      if (bAbandon) return;
      WaitForSingleObject(m_hLetGo, INFINITE);
      ReleaseMutex(hMutex);
    });
    EXPECT_EQ(WaitForSingleObject(m_hTaken, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(m_bOwned);
  }
  // The order matters: the thread has to be let go before the join, or the join would never
  // return, and it may use both events until it ends, so they are closed last.
  ~MutexHolder() {
    SetEvent(m_hLetGo);
    Join();
    CloseHandle(m_hTaken);
    CloseHandle(m_hLetGo);
  }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Both events are manual-reset and start unsignalled, so a SetEvent that comes before the
  // matching wait is not lost.
  HANDLE m_hTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE m_hLetGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> m_bOwned{false};
  std::thread m_thread;
};

// True when a thread other than the caller can take the mutex at once.
bool FreeForOthers(HANDLE hMutex) {
  bool bFree = false;
  std::thread t([&] {
    bFree = WaitForSingleObject(hMutex, 0) == WAIT_OBJECT_0;
    // Without this release the helper thread would end as owner, and the check itself would
    // abandon the mutex.
    if (bFree) ReleaseMutex(hMutex);
  });
  t.join();
  return bFree;
}

TEST(GenPCQueueImpl, KeepsProduceOrder) {
  GenLib::TGenPCQueueImpl<int*, 8> queue;
  int a = 1, b = 2, c = 3;
  ASSERT_TRUE(queue.Produce(&a, 0));
  ASSERT_TRUE(queue.Produce(&b, 0));
  ASSERT_TRUE(queue.Produce(&c, 0));
  for (int* pExpected : {&a, &b, &c}) {
    int* p = nullptr;
    ASSERT_TRUE(queue.Consume(p, 0));
    EXPECT_EQ(p, pExpected);
  }
}

TEST(GenPCQueueEx, KeepsProduceOrderAndCopiesRecords) {
  GenLib::TGenPCQueueEx<Record, 8> queue;
  for (int i = 1; i <= 3; ++i) {
    Record rec{i, std::make_shared<int>(i * 10)};
    ASSERT_TRUE(queue.Produce(rec, 0));
  }
  for (int i = 1; i <= 3; ++i) {
    Record rec;
    ASSERT_TRUE(queue.Consume(rec, 0));
    EXPECT_EQ(rec.nValue, i);
    ASSERT_TRUE(rec.spPayload);
    EXPECT_EQ(*rec.spPayload, i * 10);
    EXPECT_EQ(rec.spPayload.use_count(), 1);  // the queue's copy is gone
  }
}

TEST(GenPCQueueImpl, ConsumeOnEmptyTimesOutAndLeavesOutput) {
  GenLib::TGenPCQueueImpl<int*, 0x100000> queue;
  int sentinel = 7;
  int* p = &sentinel;
  const auto tStart = Clock::now();
  EXPECT_FALSE(queue.Consume(p, 200));
  // The bound lies 10 ms under the requested 200 to allow for timer granularity; returning at once
  // would still fail it.
  EXPECT_GE(ElapsedMs(tStart), 190);
  EXPECT_EQ(p, &sentinel);
}

TEST(GenPCQueueEx, ConsumeOnEmptyLeavesRecord) {
  GenLib::TGenPCQueueEx<Record, 4> queue;
  Record rec{5, std::make_shared<int>(1)};
  EXPECT_FALSE(queue.Consume(rec, 20));
  EXPECT_EQ(rec.nValue, 5);
  EXPECT_EQ(rec.spPayload.use_count(), 1);
}

TEST(GenPCQueueImpl, FullQueueRefusesUntilOneIsConsumed) {
  GenLib::TGenPCQueueImpl<int*, 2> queue;
  int a = 1, b = 2, c = 3;
  ASSERT_TRUE(queue.Produce(&a, 0));
  ASSERT_TRUE(queue.Produce(&b, 0));
  const auto tStart = Clock::now();
  EXPECT_FALSE(queue.Produce(&c, 50));
  EXPECT_GE(ElapsedMs(tStart), 45);
  int* p = nullptr;
  ASSERT_TRUE(queue.Consume(p, 0));
  EXPECT_EQ(p, &a);
  // With a consumed, one of the two places is free, so c fits without waiting. The queue then
  // holds b and c, and the next Produce is refused again.
  EXPECT_TRUE(queue.Produce(&c, 0));
  EXPECT_FALSE(queue.Produce(&c, 0));
}

TEST(GenPCQueueImpl, ProducerWaitingForAPlaceGetsItWhenOneFrees) {
  GenLib::TGenPCQueueImpl<int*, 1> queue;
  int a = 1, b = 2;
  ASSERT_TRUE(queue.Produce(&a, 0));
  std::atomic<bool> bProduced{false};
  // The outcome does not depend on which thread runs first: b either waits for the only place or
  // finds it already freed by the first Consume. The 10 second limits only keep a broken queue
  // from hanging the test.
  std::thread producer([&] { bProduced = queue.Produce(&b, 10000); });
  int* p = nullptr;
  ASSERT_TRUE(queue.Consume(p, 0));
  ASSERT_TRUE(queue.Consume(p, 10000));  // the waiting producer's record
  producer.join();
  EXPECT_TRUE(bProduced);
  EXPECT_EQ(p, &b);
}

// With the mutex held by another thread, both calls fail and the counts of
// records and free places stay what they were.
TEST(GenPCQueueImpl, MutexHeldElsewhereFailsWithCountsUnchanged) {
  Exposed<GenLib::TGenPCQueueImpl<int*, 2>> queue;
  int a = 1, b = 2, c = 3;
  ASSERT_TRUE(queue.Produce(&a, 0));
  {
    MutexHolder holder(queue.Mutex(), false);
    int* p = nullptr;
    auto tStart = Clock::now();
    EXPECT_FALSE(queue.Produce(&b, 50));
    EXPECT_GE(ElapsedMs(tStart), 45);
    tStart = Clock::now();
    EXPECT_FALSE(queue.Consume(p, 50));
    EXPECT_GE(ElapsedMs(tStart), 45);
    EXPECT_EQ(p, nullptr);
  }
  // One record and one free place, as before the failed calls.
  EXPECT_TRUE(queue.Produce(&b, 0));
  // Each failed call would leave a trace if it kept what it had counted. A lost place would make
  // the Produce of b fail, a place gained by the failed Consume would let c in here, and a lost
  // record would make one of the two reads below fail.
  EXPECT_FALSE(queue.Produce(&c, 0));
  int* p = nullptr;
  ASSERT_TRUE(queue.Consume(p, 0));
  EXPECT_EQ(p, &a);
  ASSERT_TRUE(queue.Consume(p, 0));
  EXPECT_EQ(p, &b);
  EXPECT_FALSE(queue.Consume(p, 0));
}

TEST(GenPCQueueEx, MutexHeldElsewhereLeavesRecordForNextCall) {
  Exposed<GenLib::TGenPCQueueEx<Record, 2>> queue;
  ASSERT_TRUE(queue.Produce(Record{1, nullptr}, 0));
  Record rec{9, nullptr};
  {
    MutexHolder holder(queue.Mutex(), false);
    EXPECT_FALSE(queue.Consume(rec, 30));
    EXPECT_EQ(rec.nValue, 9);
  }
  ASSERT_TRUE(queue.Consume(rec, 0));
  EXPECT_EQ(rec.nValue, 1);
}

// A thread that ended while owning the mutex abandoned it: the next call
// takes it over, does its work and leaves the mutex free.
TEST(GenPCQueueImpl, AbandonedMutexIsTakenOverAndReleased) {
  Exposed<GenLib::TGenPCQueueImpl<int*, 4>> queue;
  {
    MutexHolder holder(queue.Mutex(), true);
    // The thread must have ended before the queue is used, since only its end turns the held mutex
    // into an abandoned one. The destructor's second Join then does nothing.
    holder.Join();
  }
  int a = 1;
  EXPECT_TRUE(queue.Produce(&a, 1000));
  // Asked from another thread, because this one could take the mutex again even if Produce had
  // left it owned.
  EXPECT_TRUE(FreeForOthers(queue.Mutex()));
  int* p = nullptr;
  EXPECT_TRUE(queue.Consume(p, 0));
  EXPECT_EQ(p, &a);
  EXPECT_TRUE(FreeForOthers(queue.Mutex()));
}

TEST(GenPCQueueEx, DestructionReleasesQueuedPayloads) {
  std::vector<std::weak_ptr<int>> vecWeak;
  {
    GenLib::TGenPCQueueEx<Record, 8> queue;
    for (int i = 0; i < 3; ++i) {
      Record rec{i, std::make_shared<int>(i)};
      // A weak pointer watches the payload without keeping it alive. As rec dies at the end of
      // each pass, the queue's copy is the only owner left.
      vecWeak.push_back(rec.spPayload);
      ASSERT_TRUE(queue.Produce(rec, 0));
    }
    for (const auto& wp : vecWeak) EXPECT_FALSE(wp.expired());  // held by the queue
  }
  for (const auto& wp : vecWeak) EXPECT_TRUE(wp.expired());
}

struct Counted {
  static std::atomic<int> s_nDestroyed;
  ~Counted() { ++s_nDestroyed; }
};
std::atomic<int> Counted::s_nDestroyed{0};

TEST(GenPCQueueImpl, DestructionLeavesPointeesAlone) {
  std::vector<std::unique_ptr<Counted>> vecOwned;
  Counted::s_nDestroyed = 0;
  {
    GenLib::TGenPCQueueImpl<Counted*, 8> queue;
    for (int i = 0; i < 3; ++i) {
      vecOwned.push_back(std::make_unique<Counted>());
      ASSERT_TRUE(queue.Produce(vecOwned.back().get(), 0));
    }
  }
  // Three pointers were still queued when the queue was destroyed; a count of 0 shows that it
  // deleted none of them.
  EXPECT_EQ(Counted::s_nDestroyed, 0);
  vecOwned.clear();
  EXPECT_EQ(Counted::s_nDestroyed, 3);
}

// Refuses odd values; puts larger values first.
struct EvenOnly {
  bool operator()(int& n) const { return n % 2 == 0; }
};
struct LargerFirst {
  // Strictly greater, so equal values do not overtake each other. With 6 and 2 queued, a new 4
  // does not pass 6 but does pass 2, giving 6, 4, 2.
  bool operator()(const int& nNew, const int& nQueued) const { return nNew > nQueued; }
};

TEST(GenPCQueueEx, PoliciesFilterAndOrder) {
  GenLib::TGenPCQueueEx<int, 8, EvenOnly, LargerFirst> queue;
  EXPECT_TRUE(queue.Produce(2, 0));
  // 3 % 2 is 1, so the filter refuses it although places are free. The last Consume below confirms
  // that it was not queued.
  EXPECT_FALSE(queue.Produce(3, 0));
  EXPECT_TRUE(queue.Produce(6, 0));
  EXPECT_TRUE(queue.Produce(4, 0));
  for (int nExpected : {6, 4, 2}) {
    int n = 0;
    ASSERT_TRUE(queue.Consume(n, 0));
    EXPECT_EQ(n, nExpected);
  }
  int n = 0;
  EXPECT_FALSE(queue.Consume(n, 0));
}

TEST(GenPCQueueImpl, ManyProducersOneConsumerKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  GenLib::TGenPCQueueImpl<int*, 64> queue;
  // Sized in full before any thread starts, so the addresses put into the queue stay valid; each
  // producer writes only its own row.
  std::vector<std::vector<int>> vecItems(kProducers, std::vector<int>(kPerProducer));
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kProducers; ++t) {
    vecThreads.emplace_back([&, t] {
      for (int i = 0; i < kPerProducer; ++i) {
        vecItems[t][i] = t * kPerProducer + i;
        // A false result means the item was not queued, so trying again cannot duplicate it. With
        // 64 places for 8000 items, producers may well time out.
        while (!queue.Produce(&vecItems[t][i], 100)) {
        }
      }
    });
  }
  std::vector<int> vecNext(kProducers, 0);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    int* p = nullptr;
    ASSERT_TRUE(queue.Consume(p, 10000));
    // The value carries its origin: 4567 gives producer 2 and position 567. Producers may
    // interleave freely, but each one's positions must arrive without a gap or a swap.
    const int t = *p / kPerProducer;
    EXPECT_EQ(*p % kPerProducer, vecNext[t]);
    ++vecNext[t];
  }
  // Joined only after all 8000 items are consumed; earlier, producers facing a full queue would
  // retry for ever.
  for (auto& th : vecThreads) th.join();
  int* p = nullptr;
  EXPECT_FALSE(queue.Consume(p, 0));
}

}  // namespace

namespace {

struct SeamCase {
  CompatSeam eSeam;
  int nNth;  // which creation of that kind fails
};

class GenPCQueueMissingObject : public ::testing::TestWithParam<SeamCase> {
 protected:
  void TearDown() override { CompatSeamReset(); }
};

// Any kernel object that could not be created makes every call fail at once.
TEST_P(GenPCQueueMissingObject, EveryCallFailsAtOnce) {
  // Armed before construction, since the queue creates its kernel objects there. The cases fail
  // the first semaphore, the second one and the mutex in turn.
  CompatSeamFailNth(GetParam().eSeam, GetParam().nNth);
  GenLib::TGenPCQueueImpl<int*, 4> queue;
  CompatSeamReset();
  int a = 1;
  int* p = &a;
  const auto tStart = Clock::now();
  EXPECT_FALSE(queue.Produce(&a, 1000));
  EXPECT_FALSE(queue.Consume(p, 1000));
  EXPECT_FALSE(queue.Produce(&a, 1000));
  // Three calls were each allowed 1000 ms, so a total below that proves that none of them waited
  // out its time-out.
  EXPECT_LT(ElapsedMs(tStart), 1000);
  EXPECT_EQ(p, &a);
}

INSTANTIATE_TEST_SUITE_P(Objects, GenPCQueueMissingObject,
                         ::testing::Values(SeamCase{kSeamCreateSemaphore, 1},
                                           SeamCase{kSeamCreateSemaphore, 2},
                                           SeamCase{kSeamCreateMutex, 1}));

}  // namespace
