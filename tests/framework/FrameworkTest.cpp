// The exports as a host sees them: the library is loaded with dlopen and used
// through the public header only. The bus cannot come up here (no install
// is registered), which is enough to observe the counting of starts and stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoader.h"
#include "PrivateInstall.h"
#include "StdoutCapture.h"
#include "VexacControl.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kDoInitEnter[] =
    "[TID:*][ORSK_LOG][CVexaEPFrmwork::DoInitializeDll]"
    "[vexaep][CVexaEPFrmwork][DoInitializeDll] Enter";
const char kDoUninitEnter[] =
    "[TID:*][ORSK_LOG][CVexaEPFrmwork::DoUninitializeDll]"
    "[vexaep][CVexaEPFrmwork][DoUninitializeDll] Enter";
const char kNothingToStop[] =
    "[TID:*][ORSK_LOG][vexaep][UninitializeDll] m_lRefCount = 0, no start to stop Failed";

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEXAEP_REGISTRY", "/nonexistent/vexaep-test.reg", 1);
    ASSERT_TRUE(m.Load()) << dlerror();
  }
  LoadedModule m;
};

TEST_F(FrameworkTest, FirstInitializeWritesOnlyTheLeaveLineAndReportsTheFailedStart) {
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m.InitializeDll(nullptr));
  auto lines = capture.Lines();
  EXPECT_THAT(lines, Contains("[TID:*][ORSK_LOG][InitializeDll][vexaep][InitializeDll] Leave "
                              "nRet = 0XE0010007"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("[vexaep][InitializeDll] Enter"))));
  m.UninitializeDll();
}

TEST_F(FrameworkTest, AFailedStartStillCountsAndOnlyTheLastStopStops) {
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m.InitializeDll(nullptr));
  // Counted, no new attempt, and not reported as a success: nothing runs.
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m.InitializeDll(nullptr));
  m.UninitializeDll();
  auto afterFirstStop = capture.Lines();
  EXPECT_EQ(1u, std::count(afterFirstStop.begin(), afterFirstStop.end(), kDoInitEnter));
  EXPECT_THAT(afterFirstStop, Not(Contains(kDoUninitEnter)));

  vexa_test::CStdoutCapture second;
  m.UninitializeDll();
  EXPECT_THAT(second.Lines(), Contains(kDoUninitEnter));

  // Back to the beginning: the next start tries afresh.
  vexa_test::CStdoutCapture third;
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m.InitializeDll(nullptr));
  EXPECT_THAT(third.Lines(), Contains(kDoInitEnter));
  m.UninitializeDll();
}

// A stop with no start open is the host's fault: it changes nothing and
// says so, so the count never goes below 0 and the next start really starts.
TEST_F(FrameworkTest, UnbalancedUninitializeNeverTakesTheCountBelowZero) {
  vexa_test::CStdoutCapture capture;
  m.UninitializeDll();  // nothing open: no stop, the count stays 0
  m.UninitializeDll();
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m.InitializeDll(nullptr));  // 0 -> 1 starts
  m.UninitializeDll();
  m.UninitializeDll();  // again nothing open
  auto lines = capture.Lines();
  EXPECT_EQ(3u, std::count(lines.begin(), lines.end(), kNothingToStop));
  EXPECT_THAT(lines, Contains("[TID:*][ORSK_LOG][UninitializeDll][vexaep][UninitializeDll] Leave"));
  EXPECT_EQ(1u, std::count(lines.begin(), lines.end(), kDoInitEnter));
  EXPECT_EQ(1u, std::count(lines.begin(), lines.end(), kDoUninitEnter));
}

TEST_F(FrameworkTest, ConcurrentFirstStartsStartOnce) {
  vexa_test::CStdoutCapture capture;
  int32_t results[2] = {1, 1};
  std::thread a([&] { results[0] = m.InitializeDll(nullptr); });
  std::thread b([&] { results[1] = m.InitializeDll(nullptr); });
  a.join();
  b.join();
  // One start attempt; both callers hear its failure.
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, results[0]);
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, results[1]);
  m.UninitializeDll();
  m.UninitializeDll();
  auto lines = capture.Lines();
  EXPECT_EQ(1u, std::count(lines.begin(), lines.end(), kDoInitEnter));
  EXPECT_EQ(1u, std::count(lines.begin(), lines.end(), kDoUninitEnter));
}

// With a real install, a second first InitializeDll waits for the start the
// first one is making (held inside the bus library's OpenBus here).
TEST(FrameworkStartTest, SecondCallerReturnsOnlyAfterTheFirstStartFinished) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  vexa_test::CVexacControl control(install.LibraryPath(), true);
  ASSERT_TRUE(control.Ok());
  control.Hold("OpenBus");
  LoadedModule m;
  ASSERT_TRUE(m.Load()) << dlerror();

  auto first = std::async(std::launch::async, [&] { return m.InitializeDll(nullptr); });
  ASSERT_TRUE(control.WaitHeld("OpenBus", 10000));
  auto second = std::async(std::launch::async, [&] { return m.InitializeDll(nullptr); });
  // While the first start is held, the second caller stays inside.
  EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(200)));
  control.Release("OpenBus");
  EXPECT_EQ(VEXAEP_OK, first.get());
  EXPECT_EQ(VEXAEP_OK, second.get());
  m.UninitializeDll();
  m.UninitializeDll();
}

// Any number of threads start and stop at once. Each start that reports 0
// must leave a running bus for as long as its own stop has not come, and
// once every thread is done a new start must really start.
TEST(FrameworkStartTest, ConcurrentStartsAndStopsKeepACountAndARunningBus) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  LoadedModule m;
  ASSERT_TRUE(m.Load()) << dlerror();

  struct Case {
    int nThreads;
    int nLoops;
  } cases[] = {{2, 30}, {4, 4}};
  for (const Case& c : cases) {
    std::atomic<int> nFailedStarts{0};
    std::atomic<int> nDeadEndpoints{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.nThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.nLoops; ++i) {
          if (m.InitializeDll(nullptr) != VEXAEP_OK) {
            ++nFailedStarts;
          } else if ((i + t) % 5 == 0) {
            // While this start is open, the bus is up.
            auto* p = static_cast<IVexaPSEndPoint*>(m.CreateObject(L"VexaPSEndPoint"));
            if (p == nullptr || p->Initialize() != VEXAEP_OK) ++nDeadEndpoints;
            if (p != nullptr) {
              p->Uninitialize();
              m.DestroyObject(L"VexaPSEndPoint", p);
            }
          }
          m.UninitializeDll();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, nFailedStarts.load()) << c.nThreads << " threads";
    EXPECT_EQ(0, nDeadEndpoints.load()) << c.nThreads << " threads";

    // Every start was stopped: the next one starts afresh and works.
    vexa_test::CStdoutCapture capture;
    ASSERT_EQ(VEXAEP_OK, m.InitializeDll(nullptr));
    EXPECT_THAT(capture.Lines(), Contains(kDoInitEnter));
    auto* p = static_cast<IVexaPSEndPoint*>(m.CreateObject(L"VexaPSEndPoint"));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(VEXAEP_OK, p->Initialize());
    p->Uninitialize();
    m.DestroyObject(L"VexaPSEndPoint", p);
    m.UninitializeDll();
    EXPECT_THAT(capture.Lines(), Not(Contains(kNothingToStop)));
  }
}

#ifndef _WIN32
// A registry file that others could have written names no install: the
// start fails, and the trace says which file was refused and why. (Windows
// reads its own registry, not a file.)
TEST(FrameworkStartTest, AnUntrustedRegistryFileIsRefusedWithAClearLine) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  ASSERT_EQ(0, chmod(install.RegistryFile().c_str(), 0664));
  LoadedModule m;
  ASSERT_TRUE(m.Load()) << dlerror();
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m.InitializeDll(nullptr));
  m.UninitializeDll();
  const std::string& strFile = install.RegistryFile();
  auto lines = capture.Lines();
  EXPECT_THAT(lines,
              Contains("[TID:*][ORSK_LOG][vexaep][ReadRegistryValue] registry file " + strFile +
                       " refused: " + strFile + " is writable by group or others Failed"));
  EXPECT_THAT(lines, Contains("[TID:*][ORSK_LOG][vexaep][CVexaWrapper][Initialize] GetModulePath "
                              "Failed"));
}
#endif

// A host that gives an endpoint back after its last stop: the endpoint goes,
// and no framework is made again for it (the leak check at exit, with the
// library unloaded, would find one).
TEST_F(FrameworkTest, DestroyObjectAfterTheLastStopDeletesTheEndpointAndKeepsNothing) {
  m.InitializeDll(nullptr);
  void* p = m.CreateObject(L"VexaMREndPoint");
  ASSERT_NE(nullptr, p);
  m.UninitializeDll();
  m.DestroyObject(L"VexaMREndPoint", p);
}

// Endpoints are made between a start and a stop, as a host does.
class FrameworkObjectTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    m.InitializeDll(nullptr);
  }
  void TearDown() override { m.UninitializeDll(); }
};

TEST_F(FrameworkObjectTest, EndpointNamesMatchInAnyLetterCase) {
  const wchar_t* names[] = {L"VexaPSEndPoint", L"vexapsendpoint", L"VEXAPSENDPOINT",
                            L"VexaMREndPoint", L"vexamrendpoint", L"VEXAMRENDPOINT"};
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    void* p = m.CreateObject(names[i]);
    EXPECT_NE(nullptr, p) << "name index " << i;
    m.DestroyObject(names[i], p);
  }
}

TEST_F(FrameworkObjectTest, UnknownNamesGiveNullAndTheFailureLine) {
  const wchar_t* names[] = {
      nullptr, L"", L"VexaEndPoint", L"VexaPSEndPoint ", L"VexaPSEndPointX", L"VexaPSEndPoin"};
  for (const wchar_t* name : names) {
    vexa_test::CStdoutCapture capture;
    EXPECT_EQ(nullptr, m.CreateObject(name));
    EXPECT_THAT(capture.Lines(),
                Contains(HasSubstr("[TID:*][ORSK_LOG][vexaep][CVexaEPFrmwork][CreateObject] "
                                   "Failed pszName = ")));
  }
}

// The name only decides whether the object goes; the other kind's name still
// deletes it through the destructor both kinds share (the sanitizers check
// the deletion).
TEST_F(FrameworkObjectTest, DestroyObjectWithTheOtherKindsNameDeletesCleanly) {
  void* pPS = m.CreateObject(L"VexaPSEndPoint");
  void* pMR = m.CreateObject(L"VexaMREndPoint");
  ASSERT_NE(nullptr, pPS);
  ASSERT_NE(nullptr, pMR);
  m.DestroyObject(L"VexaMREndPoint", pPS);
  m.DestroyObject(L"vexapsendpoint", pMR);
}

TEST_F(FrameworkObjectTest, DestroyObjectWithAnotherNameLeavesTheObjectAlive) {
  auto* p = static_cast<IVexaPSEndPoint*>(m.CreateObject(L"VexaPSEndPoint"));
  ASSERT_NE(nullptr, p);
  m.DestroyObject(L"SomethingElse", p);
  m.DestroyObject(nullptr, p);
  m.DestroyObject(L"VexaPSEndPoint", nullptr);
  // Still a live object (the sanitizers would catch a use after free here).
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, p->Initialize());
  m.DestroyObject(L"VexaPSEndPoint", p);
}

}  // namespace
