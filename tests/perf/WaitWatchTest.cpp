// Waits that watch for a signal before they sleep still give exactly the
// Windows results: hand-offs that land while the waiter watches are taken
// once, a unit released once lets one waiter through, and a time-out still
// runs from the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "compat/win32.h"

namespace {

TEST(WaitWatch, PingPongHandOffsAreEachTakenOnce) {
  HANDLE hPing = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE hPong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(nullptr, hPing);
  ASSERT_NE(nullptr, hPong);
  constexpr int kRounds = 20000;
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hPing, 5000));
      SetEvent(hPong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(hPing);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hPong, 5000)) << i;
  }
  partner.join();
  // Every signal was consumed by its one wait.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hPing, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hPong, 0));
  CloseHandle(hPing);
  CloseHandle(hPong);
}

TEST(WaitWatch, OneReleaseLetsOneOfTwoWaitersThrough) {
  HANDLE hSem = CreateSemaphoreW(nullptr, 0, 10, nullptr);
  ASSERT_NE(nullptr, hSem);
  std::atomic<int> nThrough{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(hSem, 300) == WAIT_OBJECT_0) ++nThrough;
    });
  ASSERT_TRUE(ReleaseSemaphore(hSem, 1, nullptr));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(1, nThrough.load());
  CloseHandle(hSem);
}

TEST(WaitWatch, TimeOutsRunFromTheCall) {
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, hEvent);
  for (DWORD dwMs : {1u, 20u}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hEvent, dwMs));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(dwMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(dwMs) + std::chrono::seconds(2));
  }
  CloseHandle(hEvent);
}

TEST(WaitWatch, MutexHandedOverWhileTheNextOwnerWatches) {
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, hMutex);
  long nCounter = 0;  // guarded by hMutex
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hMutex, 5000));
      ++nCounter;
      ReleaseMutex(hMutex);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(40000, nCounter);
  CloseHandle(hMutex);
}

}  // namespace
