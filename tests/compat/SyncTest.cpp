// Events, semaphores, mutexes, critical sections and the handle table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "compat/posix/seams.h"
#include "compat/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fnDone holds or two seconds pass; true when it held.
template <typename F>
bool WaitFor(F fnDone) {
  auto tpEnd = Clock::now() + std::chrono::seconds(2);
  while (!fnDone()) {
    if (Clock::now() > tpEnd) return false;
    std::this_thread::yield();
  }
  return true;
}

// Starts nCount threads that each wait on h and count their wakes.
struct Waiters {
  std::atomic<int> nWoken{0};
  std::atomic<int> nStarted{0};
  std::vector<std::thread> vecThreads;
  Waiters(HANDLE h, int nCount) {
    for (int i = 0; i < nCount; ++i) {
      vecThreads.emplace_back([this, h] {
        ++nStarted;
        if (WaitForSingleObject(h, 5000) == WAIT_OBJECT_0) ++nWoken;
      });
    }
  }
  void Join() {
    for (auto& t : vecThreads) t.join();
  }
};

TEST(EventTest, AutoResetWakesExactlyOneWaiter) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  Waiters waiters(h, 3);
  ASSERT_TRUE(WaitFor([&] { return waiters.nStarted == 3; }));
  ASSERT_TRUE(SetEvent(h));
  ASSERT_TRUE(WaitFor([&] { return waiters.nWoken == 1; }));
  // The signal was consumed: nobody else gets through until the next set.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(waiters.nWoken, 1);
  // Setting an already set event changes nothing, so each wake needs its own set.
  ASSERT_TRUE(SetEvent(h));
  ASSERT_TRUE(WaitFor([&] { return waiters.nWoken == 2; }));
  ASSERT_TRUE(SetEvent(h));
  ASSERT_TRUE(WaitFor([&] { return waiters.nWoken == 3; }));
  waiters.Join();
  EXPECT_TRUE(CloseHandle(h));
}

TEST(EventTest, AutoResetStaysSetUntilOneWaits) {
  HANDLE h = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST(EventTest, ManualResetWakesAllAndStaysSet) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  Waiters waiters(h, 4);
  ASSERT_TRUE(WaitFor([&] { return waiters.nStarted == 4; }));
  ASSERT_TRUE(SetEvent(h));
  waiters.Join();
  EXPECT_EQ(waiters.nWoken, 4);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST(SemaphoreTest, CountsAndRefusesPostsPastTheMaximum) {
  HANDLE h = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(h, nullptr);
  LONG lPrevious = -1;
  ASSERT_TRUE(ReleaseSemaphore(h, 1, &lPrevious));
  EXPECT_EQ(lPrevious, 1);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(h, 1, &lPrevious));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // count unchanged by the failure
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseSemaphore(h, 3, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  ASSERT_TRUE(ReleaseSemaphore(h, 2, &lPrevious));
  EXPECT_EQ(lPrevious, 0);
  CloseHandle(h);
}

TEST(SemaphoreTest, BadCountsFailWithInvalidParameter) {
  struct Case {
    LONG lInitial, lMaximum;
  } aCases[] = {{-1, 1}, {2, 1}, {0, 0}};
  for (const Case& c : aCases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.lInitial, c.lMaximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(MutexTest, RecursiveAndOwnerChecked) {
  HANDLE h = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // owner re-enters
  std::thread other([h] {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_FALSE(ReleaseMutex(h));  // released as often as taken
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  std::thread taker([h] {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(h));
  });
  taker.join();
  CloseHandle(h);
}

TEST(MutexTest, OwnerEndingAbandonsIt) {
  HANDLE h = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  std::thread owner([h] { ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_ABANDONED);
  // The abandoned wait made us the owner; later waits are ordinary.
  std::thread other([h] { EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT); });
  other.join();
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

TEST(MutexTest, AbandonmentWakesABlockedWaiter) {
  HANDLE h = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE hTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hLeave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(h, INFINITE);
    SetEvent(hTaken);
    WaitForSingleObject(hLeave, INFINITE);
  });
  ASSERT_EQ(WaitForSingleObject(hTaken, 2000), WAIT_OBJECT_0);
  std::thread releaser([&] { SetEvent(hLeave); });
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(h));
  owner.join();
  releaser.join();
  for (HANDLE x : {h, hTaken, hLeave}) CloseHandle(x);
}

TEST(WaitTest, TimeOutsStayWithinBounds) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  auto tpStart = Clock::now();
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  auto msElapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count();
  EXPECT_GE(msElapsed, 45);
  EXPECT_LT(msElapsed, 1000);
  // A zero wait returns at once; the bound leaves room for a loaded machine
  // that keeps this thread off the processor for a while.
  tpStart = Clock::now();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_LT(Clock::now() - tpStart, std::chrono::milliseconds(1000));
  CloseHandle(h);
}

// Many threads sleeping on and signalling the same objects at once. A wait
// that missed its wake-up would sleep out its 10-s time-out (and take what
// it was woken for only then), so each case must end well before that; the
// counts show that every signal, unit and ownership was taken exactly once.
TEST(WaitTest, NoWakeUpIsLostWhileManyThreadsWaitAndSignal) {
  constexpr DWORD kWaitMs = 10000;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  const auto fnRun = [](const char* pszCase, const std::function<void(int)>& fnThread) {
    SCOPED_TRACE(pszCase);
    const auto tpStart = Clock::now();
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 2 * kThreads; ++t) vecThreads.emplace_back(fnThread, t);
    for (auto& th : vecThreads) th.join();
    EXPECT_LT(Clock::now() - tpStart, std::chrono::milliseconds(kWaitMs * 3 / 4));
  };

  // Half the threads release units one at a time, half take them.
  HANDLE hSem = CreateSemaphoreW(nullptr, 0, kThreads * kRounds, nullptr);
  std::atomic<int> nTaken{0};
  fnRun("semaphore", [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if (t < kThreads) {
        EXPECT_TRUE(ReleaseSemaphore(hSem, 1, nullptr));
      } else if (WaitForSingleObject(hSem, kWaitMs) == WAIT_OBJECT_0) {
        ++nTaken;
      }
    }
  });
  EXPECT_EQ(nTaken.load(), kThreads * kRounds);
  EXPECT_EQ(WaitForSingleObject(hSem, 0), WAIT_TIMEOUT);

  // Pairs hand a turn back and forth through two auto-reset events.
  std::vector<HANDLE> vecEvents;
  for (int i = 0; i < 2 * kThreads; ++i)
    vecEvents.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> nTurns{0};
  fnRun("auto-reset events", [&](int t) {
    const int nPair = t % kThreads;
    HANDLE hMine = vecEvents[2 * nPair + (t < kThreads ? 0 : 1)];
    HANDLE hPeer = vecEvents[2 * nPair + (t < kThreads ? 1 : 0)];
    for (int i = 0; i < kRounds; ++i) {
      if (t < kThreads) {
        EXPECT_TRUE(SetEvent(hPeer));
      }
      if (WaitForSingleObject(hMine, kWaitMs) == WAIT_OBJECT_0) ++nTurns;
      if (t >= kThreads) {
        EXPECT_TRUE(SetEvent(hPeer));
      }
    }
  });
  EXPECT_EQ(nTurns.load(), 2 * kThreads * kRounds);

  // Every thread takes the mutex in turn; a plain counter shows exclusion.
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  int nInside = 0;
  fnRun("mutex", [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(hMutex, kWaitMs) != WAIT_OBJECT_0) continue;
      ++nInside;
      EXPECT_TRUE(ReleaseMutex(hMutex));
    }
  });
  EXPECT_EQ(nInside, 2 * kThreads * kRounds);

  for (HANDLE h : vecEvents) CloseHandle(h);
  CloseHandle(hSem);
  CloseHandle(hMutex);
}

TEST(WaitTest, NullUnknownAndClosedHandlesFail) {
  HANDLE hClosed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(hClosed));
  HANDLE aBad[] = {nullptr, reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)),
                   reinterpret_cast<HANDLE>(uintptr_t{0x12345}), hClosed};
  for (HANDLE h : aBad) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(h));
  }
  // A handle of another kind is not an event.
  HANDLE hSem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(hSem));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(hSem);
}

TEST(WaitTest, HandleValuesAreNotReused) {
  HANDLE hFirst = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(hFirst);
  HANDLE hSecond = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(hFirst, hSecond);
  CloseHandle(hSecond);
}

// Threads making, using and closing handles at once, spread over the whole
// table: each handle names its own object until it is closed, then nothing,
// and no value is handed out twice.
TEST(WaitTest, HandlesOfManyThreadsAtOnceStayTheirOwn) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::vector<std::vector<uintptr_t>> vecValues(kThreads);
  std::atomic<int> nWrong{0};
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      std::vector<HANDLE> vecLive;
      for (int i = 0; i < kPerThread; ++i) {
        // Signalled auto-reset events: the first poll takes the signal, the
        // second finds none, unless the handle named another object.
        HANDLE h = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        if (h == nullptr) {
          ++nWrong;
          continue;
        }
        vecValues[t].push_back(reinterpret_cast<uintptr_t>(h));
        vecLive.push_back(h);
        if (vecLive.size() < 16) continue;
        HANDLE hOld = vecLive.front();
        vecLive.erase(vecLive.begin());
        if (WaitForSingleObject(hOld, 0) != WAIT_OBJECT_0) ++nWrong;
        if (WaitForSingleObject(hOld, 0) != WAIT_TIMEOUT) ++nWrong;
        if (!CloseHandle(hOld)) ++nWrong;
        if (WaitForSingleObject(hOld, 0) != WAIT_FAILED) ++nWrong;
      }
      for (HANDLE h : vecLive) {
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) ++nWrong;
        if (!CloseHandle(h)) ++nWrong;
      }
    });
  }
  for (auto& th : vecThreads) th.join();
  EXPECT_EQ(nWrong.load(), 0);
  std::vector<uintptr_t> vecAll;
  for (const auto& v : vecValues) vecAll.insert(vecAll.end(), v.begin(), v.end());
  EXPECT_EQ(vecAll.size(), static_cast<size_t>(kThreads * kPerThread));
  std::sort(vecAll.begin(), vecAll.end());
  EXPECT_EQ(std::adjacent_find(vecAll.begin(), vecAll.end()), vecAll.end());
}

TEST(CriticalSectionTest, ReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::thread other([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); });
  other.join();
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread later([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  });
  later.join();
  DeleteCriticalSection(&cs);
}

TEST(LastErrorTest, IsPerThread) {
  SetLastError(1234);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  });
  other.join();
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(LastErrorTest, ErrnoTranslation) {
  struct Case {
    int nErrno;
    DWORD dwWin32;
  } aCases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5},   {EPERM, 5},
                {ENOMEM, 8}, {EINVAL, 87}, {EEXIST, 183}, {EIO, 31}};
  for (const Case& c : aCases) EXPECT_EQ(CompatErrnoToWin32(c.nErrno), c.dwWin32) << c.nErrno;
}

TEST(SeamTest, SecondCreateEventFailsThenWorksAgain) {
  CompatSeamFailNth(kSeamCreateEvent, 2);
  HANDLE hFirst = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(hFirst, nullptr);
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  HANDLE hThird = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(hThird, nullptr);
  CloseHandle(hFirst);
  CloseHandle(hThird);
}

TEST(SeamTest, EachCreatingCallHasItsSeam) {
  CompatSeamFailNth(kSeamCreateSemaphore, 1);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, nullptr), nullptr);
  CompatSeamFailNth(kSeamCreateMutex, 1);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
  CompatSeamFailNth(kSeamBeginThread, 1);
  unsigned uId = 0;
  EXPECT_EQ(_beginthreadex(
                nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, &uId),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  CompatSeamFailNth(kSeamCreateEvent, 3);
  CompatSeamReset();
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
}

}  // namespace
