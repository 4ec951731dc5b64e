// Many sinks at once from several producer threads: every record arrives once,
// in order per sink, never on two workers at a time. Meant for the tsan build.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/ParallelPCQueue.h"

using namespace dispatch_test;

namespace {

constexpr int kSinks = 40;
constexpr int kPerSink = 60;
constexpr int kProducers = 4;

// Checks order and exclusiveness per sink (the sink is the context value).
class COrderChecker : public ISubscribeCallback {
 public:
  ~COrderChecker() override { CDeliveryTracker::WaitForDeliveries(this); }
  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override {
    const size_t nSink = reinterpret_cast<uintptr_t>(pContext);
    const int nSeq = dwDataLen == 2 ? pData[0] | (pData[1] << 8) : -1;
    delete[] pData;
    if (m_anInside[nSink].fetch_add(1) != 0) m_bOverlap = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (nSeq != m_anNext[nSink]) m_bOutOfOrder = true;
      m_anNext[nSink] = nSeq + 1;
      ++m_nTotal;
    }
    m_anInside[nSink].fetch_sub(1);
  }
  int Total() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nTotal;
  }

  std::atomic<bool> m_bOverlap{false};
  std::atomic<bool> m_bOutOfOrder{false};

 private:
  std::atomic<int> m_anInside[kSinks] = {};
  std::mutex m_mutex;
  int m_anNext[kSinks] = {};
  int m_nTotal = 0;
};

TEST(ParallelPCQueueStressTest, ManySinksFromManyThreadsKeepOrderPerSink) {
  CStdoutCapture capture;
  COrderChecker checker;
  CParallelPCQueue dispatch;
  ASSERT_EQ(0, dispatch.Initialize());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer owns the sinks p, p + kProducers, ...; their records interleave.
      for (int nSeq = 0; nSeq < kPerSink; ++nSeq)
        for (int nSink = p; nSink < kSinks; nSink += kProducers) {
          const std::vector<BYTE> bytes{static_cast<BYTE>(nSeq & 0xFF),
                                        static_cast<BYTE>(nSeq >> 8)};
          EXPECT_EQ(0, dispatch.Dispatch(MakeItem(1000 + nSink, &checker, bytes,
                                                  reinterpret_cast<void*>(nSink))));
        }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return checker.Total() == kSinks * kPerSink; }));
  CDeliveryTracker::WaitForDeliveries(&checker);
  dispatch.Uninitialize();
  EXPECT_FALSE(checker.m_bOverlap.load());
  EXPECT_FALSE(checker.m_bOutOfOrder.load());
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(&checker));
}

}  // namespace
