// Hosts whose callbacks destroy endpoints, and subscriptions that live through
// a bus reopen or a cancel and subscribe again: the module loaded as a host
// loads it, endpoints from CreateObject, the stand-in bus of a private install.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoader.h"
#include "PSTestSupport.h"
#include "PrivateInstall.h"
#include "StartedModuleSuite.h"
#include "StdoutCapture.h"
#include "VexacControl.h"

namespace {

using namespace pubsub_test;

constexpr std::chrono::seconds kDeadline(20);
const HRESULT kEFail = static_cast<HRESULT>(0x80004005);

bool WaitUntil(const std::function<bool()>& fnDone) {
  const auto tEnd = std::chrono::steady_clock::now() + kDeadline;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

GUID Id(uint8_t n) {
  GUID g = {0x0CA11BAC, 0x4B1D, 0x4E11, {0x9A, 0x0B, 0x77, 0x66, 0x55, 0x44, 0x33, n}};
  return g;
}

class CGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  // At most the deadline, so that a failing test still ends.
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kDeadline, [&] { return m_bOpen; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// Any of the host's three callback kinds. Records the first payload byte of
// every call; the first call may wait at a gate and then run an action (the
// reply context, if any, is the action's to pass on); each call may take a
// while, like a slow host.
class CProbe : public ISubscribeCallback, public IReceiveCallback, public IAsynSendCallback {
 public:
  CGate* pGate = nullptr;
  std::function<void(void* pReplyCtx)> fnFirst;
  std::chrono::milliseconds work{0};

  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD dwDataLen, void*) override {
    OnCall(pData, dwDataLen, nullptr);
  }
  void Callback(const GUID&, const unsigned char* pData, VEXAEP_DWORD dwDataLen, void* pReplyCtx,
                void*) override {
    OnCall(pData, dwDataLen, pReplyCtx);
  }
  void Callback(VEXAEP_RESULT, const unsigned char* pData, VEXAEP_DWORD dwDataLen, void*) override {
    OnCall(pData, dwDataLen, nullptr);
  }

  int Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_vecSeen.size());
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecSeen;
  }
  // Whether every call so far has returned from the probe's own code. A
  // callback that destroyed its endpoint is still running when the host
  // learns of the destruction (its subscriptions end inside DestroyObject),
  // so the probe must outlive it until this is true.
  bool AllReturned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nReturned == m_vecSeen.size();
  }

 private:
  void OnCall(const unsigned char* pData, uint32_t dwDataLen, void* pReplyCtx) {
    bool bFirst = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      bFirst = m_vecSeen.empty();
      m_vecSeen.push_back(dwDataLen != 0 ? pData[0] : -1);
    }
    if (bFirst && pGate != nullptr) pGate->Pass();
    if (bFirst && fnFirst) fnFirst(pReplyCtx);
    if (work.count() != 0) std::this_thread::sleep_for(work);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nReturned;
  }

  std::mutex m_mutex;
  std::vector<int> m_vecSeen;
  size_t m_nReturned = 0;
};

// Replies to every request at once with its own payload.
class CEcho : public IReceiveCallback {
 public:
  IVexaMREndPoint* pEndPoint = nullptr;
  std::atomic<int> nReplied{0};
  void Callback(const GUID&, const unsigned char* pData, VEXAEP_DWORD dwDataLen, void* pReplyCtx,
                void*) override {
    if (pReplyCtx == nullptr) return;
    pEndPoint->Reply(0, pData, dwDataLen, pReplyCtx);
    ++nReplied;
  }
};

// One module start per suite; endpoints the test leaves are destroyed in
// TearDown, before the probes they may call.
class HostCallbacks : public TStartedModuleSuite<HostCallbacks> {
 protected:
  void TearDown() override {
    for (auto& entry : m_endpoints) {
      if (entry.second == nullptr) continue;
      if (entry.first == kPS) {
        static_cast<IVexaPSEndPoint*>(entry.second)->Uninitialize();
      } else {
        static_cast<IVexaMREndPoint*>(entry.second)->Uninitialize();
      }
      s_module->DestroyObject(entry.first, entry.second);
    }
    // Endpoints the test destroyed itself may still be finishing a callback.
    for (CProbe& probe : m_probes) EXPECT_TRUE(WaitUntil([&] { return probe.AllReturned(); }));
    s_control->Reset();
  }

  IVexaPSEndPoint* NewPS() {
    auto* p = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(kPS));
    EXPECT_NE(nullptr, p);
    if (p != nullptr) {
      EXPECT_EQ(VEXAEP_OK, p->Initialize());
      m_endpoints.emplace_back(kPS, p);
    }
    return p;
  }
  IVexaMREndPoint* NewMR() {
    auto* p = static_cast<IVexaMREndPoint*>(s_module->CreateObject(kMR));
    EXPECT_NE(nullptr, p);
    if (p != nullptr) {
      EXPECT_EQ(VEXAEP_OK, p->Initialize());
      m_endpoints.emplace_back(kMR, p);
    }
    return p;
  }
  // Destroys an endpoint now; TearDown leaves it alone. Any thread.
  void Destroy(void* pEndPoint) {
    const WCHAR* pszName = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& entry : m_endpoints)
        if (entry.second == pEndPoint) {
          pszName = entry.first;
          entry.second = nullptr;
        }
    }
    if (pszName != nullptr) s_module->DestroyObject(pszName, pEndPoint);
  }
  CProbe& NewProbe() { return m_probes.emplace_back(); }

  static DWORD OpenSubscriptions() {
    DWORD dwSubs = 0;
    s_control->GetOpenHandles(nullptr, nullptr, nullptr, &dwSubs);
    return dwSubs;
  }
  // Every publication so far has been handed to the module's dispatcher.
  static bool BusIdle() { return s_control->WaitIdle(20000) != FALSE; }

  static constexpr const WCHAR* kPS = L"VexaPSEndPoint";
  static constexpr const WCHAR* kMR = L"VexaMREndPoint";

  // Declared before the endpoints: they outlive them, so a callback still
  // leaving the gate or a probe when the test body ends finds them alive
  // (TearDown's Uninitialize waits for it).
  CGate m_gate;
  std::deque<CProbe> m_probes;
  CEcho m_echo;
  std::mutex m_mutex;
  std::vector<std::pair<const WCHAR*, void*>> m_endpoints;
};

// Who destroys its own endpoint from inside the first of three deliveries.
enum class ESelf { kSubscriber, kRequestHandler, kReplyCallback };

class SelfDestroy : public HostCallbacks, public ::testing::WithParamInterface<ESelf> {};

TEST_P(SelfDestroy, EndpointGoesAfterTheCallbackAndItsQueuedDeliveriesAreDropped) {
  CGate& gate = m_gate;
  CProbe& probe = NewProbe();
  CProbe& replies = NewProbe();  // the requester's replies (request handler case)
  probe.pGate = &gate;
  void* pVictim = nullptr;
  std::function<void(unsigned char)> fnSend;
  DWORD dwVictimSubscriptions = 0;
  static const unsigned char kByte = 0x41;
  switch (GetParam()) {
    case ESelf::kSubscriber: {
      IVexaPSEndPoint* pSub = NewPS();
      IVexaPSEndPoint* pPub = NewPS();
      ASSERT_TRUE(pSub && pPub);
      ASSERT_EQ(VEXAEP_OK, pSub->Subscribe(Id(1), &probe, nullptr));
      pVictim = pSub;
      dwVictimSubscriptions = 1;
      probe.fnFirst = [this, pSub](void*) { Destroy(pSub); };
      fnSend = [pPub](unsigned char b) { EXPECT_EQ(VEXAEP_OK, pPub->Publish(Id(1), &b, 1)); };
      break;
    }
    case ESelf::kRequestHandler: {
      IVexaMREndPoint* pResponder = NewMR();
      IVexaMREndPoint* pRequester = NewMR();
      ASSERT_TRUE(pResponder && pRequester);
      ASSERT_EQ(VEXAEP_OK, pResponder->Receive(Id(2), &probe, nullptr));
      pVictim = pResponder;
      dwVictimSubscriptions = 2;  // its own ID and the one it receives on
      probe.fnFirst = [this, pResponder](void* pReplyCtx) {
        EXPECT_EQ(VEXAEP_OK, pResponder->Reply(0, &kByte, 1, pReplyCtx));
        Destroy(pResponder);
      };
      fnSend = [pRequester, &replies](unsigned char b) {
        EXPECT_EQ(VEXAEP_OK, pRequester->AsynSend(Id(2), &b, 1, &replies, nullptr));
      };
      break;
    }
    case ESelf::kReplyCallback: {
      IVexaMREndPoint* pResponder = NewMR();
      IVexaMREndPoint* pRequester = NewMR();
      ASSERT_TRUE(pResponder && pRequester);
      m_echo.pEndPoint = pResponder;
      ASSERT_EQ(VEXAEP_OK, pResponder->Receive(Id(3), &m_echo, nullptr));
      pVictim = pRequester;
      dwVictimSubscriptions = 1;
      probe.fnFirst = [this, pRequester](void*) { Destroy(pRequester); };
      fnSend = [pRequester, &probe](unsigned char b) {
        EXPECT_EQ(VEXAEP_OK, pRequester->AsynSend(Id(3), &b, 1, &probe, nullptr));
      };
      break;
    }
  }
  const DWORD dwBefore = OpenSubscriptions();
  for (unsigned char b = 1; b <= 3; ++b) fnSend(b);
  // The first delivery waits at the gate, the two others queue behind it.
  ASSERT_TRUE(WaitUntil([&] { return probe.Calls() == 1; }));
  if (GetParam() == ESelf::kReplyCallback) {
    ASSERT_TRUE(WaitUntil([&] { return m_echo.nReplied.load() == 3; }));
  }
  ASSERT_TRUE(BusIdle());
  gate.Open();

  // DestroyObject ended the endpoint's subscriptions inside the callback;
  // once the callback has returned, the deliveries queued behind it are
  // dropped and nothing more reaches the callback.
  ASSERT_TRUE(WaitUntil([&] { return OpenSubscriptions() == dwBefore - dwVictimSubscriptions; }));
  ASSERT_TRUE(WaitUntil([&] { return probe.AllReturned(); }));
  EXPECT_TRUE(BusIdle());
  EXPECT_EQ(std::vector<int>{1}, probe.Seen());
  if (GetParam() == ESelf::kRequestHandler) {
    ASSERT_TRUE(WaitUntil([&] { return replies.Calls() == 1; }));
    EXPECT_EQ(std::vector<int>{kByte}, replies.Seen());
  }
  (void)pVictim;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, SelfDestroy,
                         ::testing::Values(ESelf::kSubscriber, ESelf::kRequestHandler,
                                           ESelf::kReplyCallback),
                         [](const ::testing::TestParamInfo<ESelf>& info) {
                           switch (info.param) {
                             case ESelf::kSubscriber:
                               return std::string("Subscriber");
                             case ESelf::kRequestHandler:
                               return std::string("RequestHandler");
                             case ESelf::kReplyCallback:
                               break;
                           }
                           return std::string("ReplyCallback");
                         });

// Y's subscriber destroys endpoint X while X's subscriber runs with X's
// later records behind it: DestroyObject returns only once X's subscriber
// has, and no call reaches X after it returned. Y's burst, more than one
// worker holds, arrives whole meanwhile.
TEST_F(HostCallbacks, CallbackDestroysAnotherEndpointWhileABurstIsQueued) {
  constexpr int kBurst = 150;  // more than one worker holds
  constexpr int kBurstX = 3;
  CGate& gate = m_gate;
  CProbe& probeX = NewProbe();
  CProbe& probeY = NewProbe();
  IVexaPSEndPoint* pX = NewPS();
  IVexaPSEndPoint* pY = NewPS();
  IVexaPSEndPoint* pPub = NewPS();
  ASSERT_TRUE(pX && pY && pPub);
  ASSERT_EQ(VEXAEP_OK, pX->Subscribe(Id(10), &probeX, nullptr));
  ASSERT_EQ(VEXAEP_OK, pY->Subscribe(Id(11), &probeY, nullptr));
  std::atomic<bool> bDestroying{false};
  std::atomic<bool> bXReturned{false};
  std::atomic<bool> bDestroyed{false};
  std::atomic<bool> bXReturnedFirst{false};
  std::atomic<int> nXCallsAtReturn{-1};
  // X's first call holds its worker, with X's later records behind it,
  // until Y has begun to destroy X.
  probeX.fnFirst = [&](void*) {
    WaitUntil([&] { return bDestroying.load(); });
    bXReturned = true;
  };
  probeY.pGate = &gate;
  probeY.fnFirst = [&](void*) {
    bDestroying = true;
    Destroy(pX);
    bXReturnedFirst = bXReturned.load();
    nXCallsAtReturn = probeX.Calls();
    bDestroyed = true;
  };
  for (int i = 0; i < kBurstX; ++i) {
    const unsigned char b = static_cast<unsigned char>(0xE0 + i);
    ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(10), &b, 1));
  }
  for (int i = 0; i < kBurst; ++i) {
    const unsigned char b = static_cast<unsigned char>(i);
    ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(11), &b, 1));
  }
  ASSERT_TRUE(WaitUntil([&] { return probeX.Calls() == 1 && probeY.Calls() == 1; }));
  ASSERT_TRUE(BusIdle());
  gate.Open();

  ASSERT_TRUE(WaitUntil([&] { return bDestroyed.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return probeY.Calls() == kBurst; }));
  EXPECT_TRUE(bXReturnedFirst.load());
  EXPECT_EQ(nXCallsAtReturn.load(), probeX.Calls());
  EXPECT_LE(probeX.Calls(), kBurstX);
  // Deliveries go on for everyone else.
  const unsigned char bX = 0xEE;
  ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(11), &bX, 1));
  ASSERT_TRUE(WaitUntil([&] { return probeY.Calls() == kBurst + 1; }));
}

TEST_F(HostCallbacks, OrderOfOneSubscriptionHoldsAcrossABusReopen) {
  constexpr int kCount = 80;
  constexpr int kFailAt = 40;
  CProbe& probe = NewProbe();
  probe.work = std::chrono::milliseconds(5);
  IVexaPSEndPoint* pSub = NewPS();
  IVexaPSEndPoint* pPub = NewPS();
  ASSERT_TRUE(pSub && pPub);
  ASSERT_EQ(VEXAEP_OK, pSub->Subscribe(Id(20), &probe, nullptr));
  const DWORD dwRenewalsBefore = s_control->CallCount("OpenBus");
  for (int i = 1; i <= kCount; ++i) {
    if (i == kFailAt) {
      // The backlog of the first publications is with the dispatcher when
      // the bus fails once and the subscription moves to a new sink.
      ASSERT_TRUE(BusIdle());
      ASSERT_EQ(S_OK, s_control->FailNext("Publish", 1, kEFail));
      s_control->SetUnhealthy(kEFail);
    }
    const unsigned char b = static_cast<unsigned char>(i);
    ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(20), &b, 1));
  }
  EXPECT_GT(s_control->CallCount("OpenBus"), dwRenewalsBefore);
  ASSERT_TRUE(WaitUntil([&] { return probe.Calls() >= kCount; }));
  std::vector<int> expected;
  for (int i = 1; i <= kCount; ++i) expected.push_back(i);
  EXPECT_EQ(expected, probe.Seen());
}

TEST_F(HostCallbacks, DeliveriesOfACancelledSubscriptionNeverReachTheNextOne) {
  // Five slow subscribers occupy every dispatcher worker, so the topic's
  // first deliveries are still queued when it is cancelled and taken again.
  CGate& gate = m_gate;
  IVexaPSEndPoint* pPub = NewPS();
  ASSERT_NE(nullptr, pPub);
  for (uint8_t n = 0; n < 5; ++n) {
    CProbe& blocker = NewProbe();
    blocker.pGate = &gate;
    IVexaPSEndPoint* p = NewPS();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(VEXAEP_OK, p->Subscribe(Id(static_cast<uint8_t>(40 + n)), &blocker, nullptr));
    const unsigned char b = n;
    ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(static_cast<uint8_t>(40 + n)), &b, 1));
    ASSERT_TRUE(WaitUntil([&] { return blocker.Calls() == 1; }));
  }
  CProbe& first = NewProbe();
  CProbe& second = NewProbe();
  IVexaPSEndPoint* pSub = NewPS();
  ASSERT_NE(nullptr, pSub);
  ASSERT_EQ(VEXAEP_OK, pSub->Subscribe(Id(30), &first, nullptr));
  for (unsigned char b = 1; b <= 3; ++b) ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(30), &b, 1));
  ASSERT_TRUE(BusIdle());
  ASSERT_EQ(VEXAEP_OK, pSub->Unsubscribe(Id(30)));
  ASSERT_EQ(VEXAEP_OK, pSub->Subscribe(Id(30), &second, nullptr));
  for (unsigned char b = 4; b <= 5; ++b) ASSERT_EQ(VEXAEP_OK, pPub->Publish(Id(30), &b, 1));
  ASSERT_TRUE(BusIdle());
  gate.Open();

  ASSERT_TRUE(WaitUntil([&] { return second.Calls() >= 2; }));
  // Destroying the endpoint waits for whatever it still had on its way.
  Destroy(pSub);
  EXPECT_EQ((std::vector<int>{4, 5}), second.Seen());
  EXPECT_EQ(0, first.Calls());
}

// The dispatcher's lines through a whole start and stop of the module.
TEST(HostCallbacksLog, DispatcherLinesOfADeliveryAndOfTheStop) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  LoadedModule module;
  ASSERT_TRUE(module.Load()) << dlerror();
  vexa_test::CStdoutCapture capture;
  ASSERT_EQ(VEXAEP_OK, module.InitializeDll(nullptr));
  RecordingSubscriber subscriber;
  auto* p = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(VEXAEP_OK, p->Initialize());
  EXPECT_EQ(VEXAEP_OK, p->Subscribe(Id(50), &subscriber, nullptr));
  const unsigned char b = 7;
  EXPECT_EQ(VEXAEP_OK, p->Publish(Id(50), &b, 1));
  EXPECT_TRUE(subscriber.WaitFor(1));
  p->Uninitialize();
  module.DestroyObject(L"VexaPSEndPoint", p);
  module.UninitializeDll();

  std::vector<std::string> lines = capture.Lines();
  auto Has = [&](const std::string& strText) {
    for (const std::string& line : lines)
      if (line.find(strText) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(Has("[vexaep][CParallelPCQueue][IsValidVexaItem] Enter"));
  EXPECT_TRUE(Has("[vexaep][CParallelPCQueue][IsValidVexaItem] Leave"));
  // Stopped one after the other, the transfer thread first. An idle worker
  // ends from its wait with its Exit line; one still draining (the worker that
  // made the delivery may not have looked at its queue again yet) ends with
  // the drain's Exit line followed by its own, both with its thread id.
  std::vector<std::string> stops;
  std::set<std::string> draining;  // ids of workers whose drain saw the stop
  bool bStopping = false;
  for (const std::string& line : lines) {
    if (line.find("[CParallelPCQueue][Uninitialize] Enter") != std::string::npos) bStopping = true;
    if (!bStopping || line.find("[CParallelPCQueue]") == std::string::npos) continue;
    const size_t nBracket = line.rfind("] ");
    const size_t nColon = line.find(": ", nBracket);
    const std::string strId = nBracket == std::string::npos || nColon == std::string::npos
                                  ? std::string()
                                  : line.substr(nBracket + 2, nColon - nBracket - 2);
    if (line.find("[TransferThreadRoutine] Exit") != std::string::npos) {
      stops.push_back("transfer");
    } else if (line.find("[LoopDrainSubscribeItem]") != std::string::npos &&
               line.find(": WorkThreadRoutine Exit") != std::string::npos) {
      if (!draining.insert(strId).second) stops.push_back("drain exit twice: " + line);
    } else if (line.find("[WorkThreadRoutine]") != std::string::npos &&
               line.find(": LoopDrainSubscribeItem Exit") != std::string::npos) {
      stops.push_back(draining.erase(strId) == 1 ? "worker" : "unpaired: " + line);
    } else if (line.find("[WorkThreadRoutine]") != std::string::npos &&
               line.find(": Exit") != std::string::npos) {
      stops.push_back("worker");
    } else if (line.find(": Working") != std::string::npos) {
      stops.push_back(line);
    }
  }
  for (const std::string& strId : draining) stops.push_back("drain exit alone: " + strId);
  EXPECT_EQ(
      (std::vector<std::string>{"transfer", "worker", "worker", "worker", "worker", "worker"}),
      stops);
}

}  // namespace
