// The transfer lines number the records of the process from 1. Its own
// program, so that no earlier test has moved the counter.
#include <gtest/gtest.h>

#include "DispatchTestSupport.h"
#include "dispatch/ParallelPCQueue.h"

using namespace dispatch_test;

namespace {

TEST(TransferCounterTest, TransferLinesCountOneTwoThree) {
  CStdoutCapture capture;
  CRecorder recorder;
  CParallelPCQueue dispatch;
  ASSERT_EQ(0, dispatch.Initialize());
  for (BYTE i = 0; i < 3; ++i) ASSERT_EQ(0, dispatch.Dispatch(MakeItem(5, &recorder, {i})));
  ASSERT_TRUE(recorder.WaitForCount(3));
  dispatch.Uninitialize();
  const std::string strText = capture.Text();
  size_t pos = 0;
  for (int n = 1; n <= 3; ++n) {
    const std::string strLine =
        "[vexaep][CParallelPCQueue][LogVexaSubscribeItem]  >>>>> Transfer: " + std::to_string(n) +
        " <<<<<\n";
    const size_t found = strText.find(strLine, pos);
    ASSERT_NE(std::string::npos, found) << n;
    pos = found;
  }
  EXPECT_EQ(3u, capture.Count(">>>>> Transfer: "));
  EXPECT_EQ(3u, capture.Count("[TransferThreadRoutine] Transfer("));
}

}  // namespace
