// Threads started through _beginthreadex.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>

#include "compat/win32.h"

namespace {

// Shared by pointer between a test and its thread, so it has to outlive the routine's last access.
// With hDone null, the test waits on the thread handle instead. The id is atomic because one
// thread writes it while another may read it.
struct ThreadArgs {
  HANDLE hGo = nullptr;
  HANDLE hDone = nullptr;  // set, when given, as the routine's last use of the args
  std::atomic<DWORD> dwSeenId{0};
};

// Stores its id, then blocks on hGo, so a test can examine a thread that is certain not to have
// finished. Once hDone is set the args are not touched again, and the waiter may let them go. The
// returned 42 becomes the thread's exit code.
unsigned __stdcall Routine(void* pv) {
  auto* pArgs = static_cast<ThreadArgs*>(pv);
  pArgs->dwSeenId = GetCurrentThreadId();
  WaitForSingleObject(pArgs->hGo, INFINITE);
  if (pArgs->hDone != nullptr) SetEvent(pArgs->hDone);
  return 42;
}

TEST(ThreadTest, HandleSignalledAtExitAndIdMatches) {
  ThreadArgs args;
  args.hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  unsigned uId = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Routine, &args, 0, &uId));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(uId, 0u);
  EXPECT_NE(uId, GetCurrentThreadId());
  DWORD dwCode = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &dwCode));
  // Both checks must come before hGo is set: the routine is held there, so it can have neither an
  // exit code nor a signalled handle.
  EXPECT_EQ(dwCode, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  SetEvent(args.hGo);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(args.dwSeenId.load(), uId);
  ASSERT_TRUE(GetExitCodeThread(h, &dwCode));
  EXPECT_EQ(dwCode, 42u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(h));
  CloseHandle(args.hGo);
}

TEST(ThreadTest, ClosedWithoutWaitDetaches) {
  ThreadArgs args;
  // Manual reset matters here: one SetEvent has to release this routine and also the later one
  // that waits on the same event.
  args.hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  args.hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  unsigned uId = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Routine, &args, 0, &uId));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  // The routine still runs to its end; its id was known before the start returned.
  SetEvent(args.hGo);
  ThreadArgs later;
  later.hGo = args.hGo;
  HANDLE h2 = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Routine, &later, 0, nullptr));
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(WaitForSingleObject(h2, 5000), WAIT_OBJECT_0);
  CloseHandle(h2);
  // Nothing joins the detached thread: args, on this stack, must outlive its
  // last use there.
  EXPECT_EQ(WaitForSingleObject(args.hDone, 20000), WAIT_OBJECT_0);
  CloseHandle(args.hDone);
  CloseHandle(args.hGo);
}

// The routine ends while still owning the mutex. Polling the mutex with a zero wait right after
// the thread handle is signalled passes only if the abandonment came first.
TEST(ThreadTest, OwnedMutexIsAbandonedBeforeTheHandleIsSignalled) {
  HANDLE hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  auto fnTake = [](void* pv) -> unsigned {
    return WaitForSingleObject(static_cast<HANDLE>(pv), 0) == WAIT_OBJECT_0 ? 1 : 0;
  };
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fnTake, hMutex, 0, nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  DWORD dwCode = 0;
  GetExitCodeThread(h, &dwCode);
  EXPECT_EQ(dwCode, 1u);
  EXPECT_EQ(WaitForSingleObject(hMutex, 0), WAIT_ABANDONED);
  // An abandoned wait still grants ownership, so it is paired with a release.
  EXPECT_TRUE(ReleaseMutex(hMutex));
  CloseHandle(h);
  CloseHandle(hMutex);
}

TEST(ThreadTest, BadArgumentsFail) {
  SetLastError(0);
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A thread held to one processor (as under taskset) sees only that one; the
// system mask has every processor online.
TEST(ThreadTest, AffinityMaskFollowsTheThreadsProcessors) {
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(saved), &saved));
  // The search stops at 64 because the processor number is later used as a shift in a DWORD_PTR.
  int nFirst = 0;
  while (nFirst < 64 && !CPU_ISSET(nFirst, &saved)) ++nFirst;
  ASSERT_LT(nFirst, 64);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(nFirst, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
  DWORD_PTR dwProcess = 0, dwSystem = 0;
  const BOOL bOk = GetProcessAffinityMask(GetCurrentProcess(), &dwProcess, &dwSystem);
  // Restored before the result is checked, since a failing ASSERT returns at once and would leave
  // this thread pinned for later tests.
  ASSERT_EQ(0, sched_setaffinity(0, sizeof(saved), &saved));
  ASSERT_TRUE(bOk);
  // If processor 2 is the first one allowed, the expected mask is 1 << 2 = 4.
  EXPECT_EQ(DWORD_PTR{1} << nFirst, dwProcess);
  EXPECT_NE(0u, dwSystem & dwProcess);
  SetLastError(0);
  EXPECT_FALSE(GetProcessAffinityMask(nullptr, &dwProcess, &dwSystem));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TickTest, MonotonicMilliseconds) {
  ULONGLONG ullStart = GetTickCount64();
  Sleep(20);
  ULONGLONG ullElapsed = GetTickCount64() - ullStart;
  // Allows one millisecond of rounding below the 20 slept; a count in microseconds would give
  // about 20000 and break the upper bound.
  EXPECT_GE(ullElapsed, 19u);
  EXPECT_LT(ullElapsed, 1000u);
}

}  // namespace
