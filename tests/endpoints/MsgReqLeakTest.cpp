// Ownership under stress, end to end through the exports: requests that time
// out, replies that race their time-outs, and Uninitialize while requests are
// answered and pending. The asan preset's leak checker judges the result:
// every reply buffer is released by exactly one of SyncSend's caller
// (Release), the entry that held it, or the reply handling itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoader.h"
#include "MsgReqTestUtil.h"
#include "PrivateInstall.h"

using msgreq_test::CSignal;
using msgreq_test::MakeGuid;

namespace {

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

class CHandler : public IReceiveCallback {
 public:
  std::function<void(void*)> fn;
  void Callback(const GUID&, const unsigned char*, VEXAEP_DWORD, void* pReplyCtx, void*) override {
    fn(pReplyCtx);
  }
};

class CNoteReply : public IAsynSendCallback {
 public:
  void Callback(VEXAEP_RESULT, const unsigned char*, VEXAEP_DWORD, void*) override { ++nCalls; }
  std::atomic<int> nCalls{0};
};

class MsgReqLeak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    ASSERT_TRUE(m_module.Load());
    ASSERT_EQ(VEXAEP_OK, m_module.InitializeDll(nullptr));
    m_pResponder = Create();
    ASSERT_NE(nullptr, m_pResponder);
    m_echo.fn = [this](void* pReplyCtx) {
      if (pReplyCtx != nullptr) m_pResponder->Reply(0, U("echo"), 4, pReplyCtx);
    };
    ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(kEcho, &m_echo, nullptr));
    m_hold.fn = [this](void* pReplyCtx) { m_held.Notify([&] { m_vecHeld.push_back(pReplyCtx); }); };
    ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(kHold, &m_hold, nullptr));
  }
  void TearDown() override {
    // Held contexts are answered; their requesters are gone by now.
    m_held.Locked([&] {
      for (void* pCtx : m_vecHeld) m_pResponder->Reply(0, nullptr, 0, pCtx);
      m_vecHeld.clear();
    });
    m_pResponder->Uninitialize();
    m_module.DestroyObject(L"VexaMREndPoint", m_pResponder);
    m_module.UninitializeDll();
  }
  IVexaMREndPoint* Create() {
    auto* p = static_cast<IVexaMREndPoint*>(m_module.CreateObject(L"VexaMREndPoint"));
    if (p != nullptr) {
      EXPECT_EQ(VEXAEP_OK, p->Initialize());
    }
    return p;
  }
  void Destroy(IVexaMREndPoint* p) {
    p->Uninitialize();
    m_module.DestroyObject(L"VexaMREndPoint", p);
  }
  // One SyncSend; a reply payload is released. Returns the result.
  static int32_t SendOnce(IVexaMREndPoint* p, const GUID& dest, uint32_t dwMilliseconds) {
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    int32_t nRet =
        p->SyncSend(dest, U("ping"), 4, &nReplyRet, &pReply, &dwReplyLen, dwMilliseconds);
    if (nRet == VEXAEP_OK) {
      EXPECT_EQ(VEXAEP_OK, p->Release(pReply));
    }
    return nRet;
  }

  const GUID kEcho = MakeGuid(100);
  const GUID kHold = MakeGuid(101);
  const GUID kNobody = MakeGuid(102);
  vexa_test::CPrivateInstall m_install;
  LoadedModule m_module;
  IVexaMREndPoint* m_pResponder = nullptr;
  CHandler m_echo;
  CHandler m_hold;
  CSignal m_held;
  std::vector<void*> m_vecHeld;
};

TEST_F(MsgReqLeak, RequestsThatTimeOut) {
  IVexaMREndPoint* p = Create();
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(VEXAEP_E_TIMEOUT, SendOnce(p, kNobody, i % 3));
  Destroy(p);
}

TEST_F(MsgReqLeak, RepliesRacingTimeOuts) {
  IVexaMREndPoint* p = Create();
  ASSERT_NE(nullptr, p);
  std::atomic<int> nAnswered{0}, nTimedOut{0};
  auto loop = [&](int nSeed) {
    for (int i = 0; i < 300; ++i) {
      int32_t nRet = SendOnce(p, kEcho, static_cast<uint32_t>((i + nSeed) % 3));
      if (nRet == VEXAEP_OK) {
        ++nAnswered;
      } else {
        EXPECT_EQ(VEXAEP_E_TIMEOUT, nRet);
        ++nTimedOut;
      }
    }
  };
  std::thread a(loop, 0), b(loop, 1);
  a.join();
  b.join();
  EXPECT_EQ(600, nAnswered + nTimedOut);
  // Late replies still on their way are handled (and released) before this
  // answered round trip returns.
  EXPECT_EQ(VEXAEP_OK, SendOnce(p, kEcho, 10000));
  Destroy(p);
}

// Uninitialize while requests wait without limit and with a time-out, while
// an AsynSend awaits its callback, and while replies keep arriving.
TEST_F(MsgReqLeak, UninitializeWithAnsweredAndPendingEntries) {
  for (int nRound = 0; nRound < 5; ++nRound) {
    SCOPED_TRACE(nRound);
    IVexaMREndPoint* p = Create();
    ASSERT_NE(nullptr, p);
    int nHeldBefore = m_held.Count();
    std::atomic<bool> bStop{false};
    std::atomic<int> nAnswered{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < 3; ++t) {
      racers.emplace_back([&] {
        while (!bStop) {
          int32_t nRet = SendOnce(p, kEcho, 300);
          if (nRet == VEXAEP_OK) ++nAnswered;
        }
      });
    }
    std::atomic<int32_t> nForever{0}, nFinite{0};
    std::thread forever([&] { nForever = SendOnce(p, kHold, 0xFFFFFFFFu); });
    std::thread finite([&] { nFinite = SendOnce(p, kHold, 300); });
    CNoteReply asyn;
    EXPECT_EQ(VEXAEP_OK, p->AsynSend(kHold, U("async"), 5, &asyn, nullptr));
    ASSERT_TRUE(m_held.WaitFor(nHeldBefore + 3));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nAnswered < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GE(nAnswered.load(), 20);

    p->Uninitialize();
    bStop = true;
    forever.join();
    finite.join();
    for (auto& t : racers) t.join();
    EXPECT_EQ(VEXAEP_E_WAIT, nForever.load());
    EXPECT_EQ(VEXAEP_E_TIMEOUT, nFinite.load());
    m_module.DestroyObject(L"VexaMREndPoint", p);
    EXPECT_EQ(0, asyn.nCalls.load());
  }
}

}  // namespace
