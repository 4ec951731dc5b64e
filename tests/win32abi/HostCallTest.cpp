// The structured-exception frame around host calls, in-process: what leaves
// HostCall::Invoke for each way out of the host code, and that the thread's
// frame list is the same afterwards (a frame left behind would point into a
// dead stack and end the process at its next exception).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>

#include "endpoints/HostCall.h"
#include "gtest/gtest.h"

namespace {

void* HeadFrame() {
  void* pHead = nullptr;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(pHead));
  return pHead;
}

enum class EOutcome { kReturned, kHostException, kRuntimeError };

struct SCase {
  const char* pszName;
  DWORD dwRaise;  // 0: no structured exception
  bool bThrowCpp;
  EOutcome eWant;
};

void PrintTo(const SCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class HostCallTest : public ::testing::TestWithParam<SCase> {};

TEST_P(HostCallTest, WhatLeavesInvokeAndTheFrameListAfterwards) {
  const SCase& c = GetParam();
  void* pHeadBefore = HeadFrame();
  int nCalls = 0;
  EOutcome eGot = EOutcome::kReturned;
  unsigned long ulCode = 0;
  try {
    HostCall::Invoke([&] {
      ++nCalls;
      if (c.dwRaise != 0) RaiseException(c.dwRaise, 0, 0, nullptr);
      if (c.bThrowCpp) throw std::runtime_error("host");
    });
  } catch (const HostCall::CHostException& e) {
    eGot = EOutcome::kHostException;
    ulCode = e.Code();
  } catch (const std::runtime_error&) {
    eGot = EOutcome::kRuntimeError;
  }
  EXPECT_EQ(nCalls, 1);
  EXPECT_EQ(eGot, c.eWant);
  if (c.eWant == EOutcome::kHostException) {
    EXPECT_EQ(ulCode, c.dwRaise);
  }
  EXPECT_EQ(HeadFrame(), pHeadBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HostCallTest,
    ::testing::Values(SCase{"Returns", 0, false, EOutcome::kReturned},
                      SCase{"MsvcCppCode", 0xE06D7363, false, EOutcome::kHostException},
                      SCase{"ApplicationError", 0xE0000001, false, EOutcome::kHostException},
                      SCase{"AccessViolationCode", 0xC0000005, false, EOutcome::kHostException},
                      SCase{"OwnRuntimeException", 0, true, EOutcome::kRuntimeError}),
    [](const ::testing::TestParamInfo<SCase>& info) { return std::string(info.param.pszName); });

// A stopped exception leaves the frame usable: many in a row, each stopped.
TEST(HostCallRepeatTest, EveryStoppedExceptionLeavesTheNextOneStoppable) {
  void* pHeadBefore = HeadFrame();
  int nStopped = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      HostCall::Invoke([] { RaiseException(0xE0000002, 0, 0, nullptr); });
    } catch (const HostCall::CHostException&) {
      ++nStopped;
    }
  }
  EXPECT_EQ(nStopped, 100);
  EXPECT_EQ(HeadFrame(), pHeadBefore);
}

}  // namespace
