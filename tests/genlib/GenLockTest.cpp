// CGenLock with and without a spin time: a thread that does not get the lock
// within its spin time still waits for it (it never goes on without it), and
// the lock stays exclusive while threads spin for it.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "genlib/GenLock.h"

namespace {

using std::chrono::steady_clock;

// Spin times: none, shorter than a hold, far longer than the holds of the
// exclusion case.
class GenLockSpinTest : public testing::TestWithParam<uint32_t> {};

TEST_P(GenLockSpinTest, AThreadThatOutlastsItsSpinWaitsForTheHolder) {
  GenLib::CGenLock lock(GetParam());
  std::atomic<bool> bReleased{false};
  std::atomic<bool> bEnteredEarly{false};
  std::atomic<bool> bEntered{false};
  std::atomic<bool> bStarted{false};
  std::thread contender;
  {
    GenLib::CLockGuard guard(lock);
    contender = std::thread([&] {
      bStarted.store(true);
      GenLib::CLockGuard inner(lock);
      if (!bReleased.load()) bEnteredEarly.store(true);
      bEntered.store(true);
    });
    while (!bStarted.load()) std::this_thread::yield();
    // Held well past the contender's spin time.
    const auto tHold = std::chrono::microseconds(GetParam()) * 20 + std::chrono::milliseconds(20);
    std::this_thread::sleep_for(tHold);
    EXPECT_FALSE(bEntered.load());
    bReleased.store(true);
  }
  const auto tEnd = steady_clock::now() + std::chrono::seconds(20);
  while (!bEntered.load() && steady_clock::now() < tEnd) std::this_thread::yield();
  contender.join();
  EXPECT_TRUE(bEntered.load());
  EXPECT_FALSE(bEnteredEarly.load());
}

TEST_P(GenLockSpinTest, StaysExclusiveWhileThreadsSpinForIt) {
  GenLib::CGenLock lock(GetParam());
  // Plain, not atomic: a second thread inside would lose updates (and the
  // thread sanitizer reports it).
  long nCount = 0;
  int nInside = 0;
  std::atomic<int> nOverlaps{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        GenLib::CLockGuard guard(lock);
        if (++nInside != 1) nOverlaps.fetch_add(1);
        ++nCount;
        --nInside;
      }
    });
  }
  for (std::thread& th : vecThreads) th.join();
  EXPECT_EQ(nOverlaps.load(), 0);
  EXPECT_EQ(nCount, static_cast<long>(kThreads) * kRounds);
}

INSTANTIATE_TEST_SUITE_P(SpinTimes, GenLockSpinTest, testing::Values(0u, 10u, 20000u));

}  // namespace
