// Requests and replies end to end: the module loaded as a host loads it, the
// stand-in bus in-process, the responder on one endpoint and the requester on
// another, everything through the exports and the public header.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ModuleLoader.h"
#include "MsgReqTestUtil.h"
#include "PrivateInstall.h"
#include "RawBus.h"
#include "ScopeExit.h"
#include "StdoutCapture.h"
#include "VexacControl.h"

using msgreq_test::CountEnding;
using msgreq_test::CSignal;
using msgreq_test::MakeGuid;

namespace {

const std::string kTag = "[vexaep][CVexaMREndPointImpl]";
const uint32_t kWait = 10000;  // generous time-out where a reply is expected

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
uint32_t L(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// The ACT id a reply context carries (24 bytes into the block, little-endian).
uint64_t ContextACTID(const void* pReplyCtx) {
  const unsigned char* p = static_cast<const unsigned char*>(pReplyCtx);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[24 + i];
  return v;
}

class CHandler : public IReceiveCallback {
 public:
  std::function<void(const GUID&, const std::string&, void*, void*)> fn;
  void Callback(const GUID& guidID, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pReplyCtx, void* pContext) override {
    fn(guidID, std::string(reinterpret_cast<const char*>(pData), dwDataLen), pReplyCtx, pContext);
  }
};

class CAsyn : public IAsynSendCallback {
 public:
  std::function<void(int32_t, const std::string&, void*)> fn;
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override {
    fn(nRet, std::string(reinterpret_cast<const char*>(pData), dwDataLen), pContext);
  }
};

class MsgReqEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_install = new vexa_test::CPrivateInstall();
    ASSERT_TRUE(s_install->Ok()) << s_install->Error();
    s_module = new LoadedModule();
    ASSERT_TRUE(s_module->Load());
    // One start for the suite: the stop waits for the dispatcher's threads.
    ASSERT_EQ(VEXAEP_OK, s_module->InitializeDll(nullptr));
  }
  static void TearDownTestSuite() {
    s_module->UninitializeDll();
    delete s_module;
    delete s_install;
  }
  void SetUp() override {
    m_pResponder = Create();
    m_pRequester = Create();
    ASSERT_NE(nullptr, m_pResponder);
    ASSERT_NE(nullptr, m_pRequester);
  }
  void TearDown() override {
    for (IVexaMREndPoint* p : m_created) {
      p->Uninitialize();
      s_module->DestroyObject(L"VexaMREndPoint", p);
    }
  }
  IVexaMREndPoint* Create() {
    auto* p = static_cast<IVexaMREndPoint*>(s_module->CreateObject(L"VexaMREndPoint"));
    if (p == nullptr) return nullptr;
    m_created.push_back(p);
    EXPECT_EQ(VEXAEP_OK, p->Initialize());
    return p;
  }
  // Uninitializes the test's endpoints when the returned object goes out of
  // scope. Declared after the handlers and callbacks of the test and the
  // state they use, it ends every delivery to them (waiting for one that
  // runs) before they are destroyed, also when an ASSERT_* returns early.
  vexa_test::CAtScopeExit UninitializeAtExit() {
    return vexa_test::CAtScopeExit([this] {
      for (IVexaMREndPoint* p : m_created) p->Uninitialize();
    });
  }
  // The responder answers every request at once: result nRet, "re:" + payload.
  void ServeEcho(const GUID& service, int32_t nRet) {
    m_echo.fn = [this, nRet](const GUID&, const std::string& payload, void* pReplyCtx, void*) {
      if (pReplyCtx == nullptr) return;
      std::string reply = "re:" + payload;
      m_pResponder->Reply(nRet, U(reply), L(reply), pReplyCtx);
    };
    ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &m_echo, nullptr));
  }
  // A round trip that ends only after every earlier reply to the requester
  // was handled: replies on one endpoint ID are handled in arrival order.
  void Flush(const GUID& service) {
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    ASSERT_EQ(VEXAEP_OK, m_pRequester->SyncSend(service, U("flush"), 5, &nReplyRet, &pReply,
                                                &dwReplyLen, kWait));
    m_pRequester->Release(pReply);
  }

  static vexa_test::CPrivateInstall* s_install;
  static LoadedModule* s_module;
  std::vector<IVexaMREndPoint*> m_created;
  IVexaMREndPoint* m_pResponder = nullptr;
  IVexaMREndPoint* m_pRequester = nullptr;
  CHandler m_echo;
};

vexa_test::CPrivateInstall* MsgReqEndToEnd::s_install = nullptr;
LoadedModule* MsgReqEndToEnd::s_module = nullptr;

TEST_F(MsgReqEndToEnd, SyncSendGetsTheHandlersResultAndPayload) {
  const GUID service = MakeGuid(1);
  ServeEcho(service, 7);
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  ASSERT_EQ(VEXAEP_OK,
            m_pRequester->SyncSend(service, U("ping"), 4, &nReplyRet, &pReply, &dwReplyLen, kWait));
  EXPECT_EQ(7, nReplyRet);
  ASSERT_EQ(7u, dwReplyLen);
  EXPECT_EQ("re:ping", std::string(reinterpret_cast<char*>(pReply), dwReplyLen));
  EXPECT_EQ(VEXAEP_OK, m_pRequester->Release(pReply));
}

TEST_F(MsgReqEndToEnd, LargeRequestAndReplyArriveByteExact) {
  const GUID service = MakeGuid(15);
  ServeEcho(service, 0);
  // Every byte value, at places that no short period repeats; an odd length
  // leaves a padded last group in both texts.
  std::string request((1u << 20) + 2, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>((i * 151u) ^ (i >> 9));
  VEXAEP_RESULT nReplyRet = -1;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  ASSERT_EQ(VEXAEP_OK, m_pRequester->SyncSend(service, U(request), L(request), &nReplyRet, &pReply,
                                              &dwReplyLen, kWait));
  EXPECT_EQ(0, nReplyRet);
  ASSERT_EQ(request.size() + 3, dwReplyLen);
  EXPECT_TRUE("re:" + request == std::string(reinterpret_cast<char*>(pReply), dwReplyLen));
  EXPECT_EQ(VEXAEP_OK, m_pRequester->Release(pReply));
}

TEST_F(MsgReqEndToEnd, EmptyReplyGivesItsCodeAnEmptyPointerAndLengthZero) {
  const GUID service = MakeGuid(2);
  m_echo.fn = [this](const GUID&, const std::string&, void* pReplyCtx, void*) {
    m_pResponder->Reply(5, nullptr, 0, pReplyCtx);
  };
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &m_echo, nullptr));
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = reinterpret_cast<unsigned char*>(&nReplyRet);
  VEXAEP_DWORD dwReplyLen = 99;
  EXPECT_EQ(VEXAEP_OK,
            m_pRequester->SyncSend(service, U("x"), 1, &nReplyRet, &pReply, &dwReplyLen, kWait));
  EXPECT_EQ(5, nReplyRet);
  EXPECT_EQ(nullptr, pReply);
  EXPECT_EQ(0u, dwReplyLen);
  EXPECT_EQ(VEXAEP_E_INVALIDARG, m_pRequester->Release(pReply));
}

TEST_F(MsgReqEndToEnd, AsynSendCallsTheCallbackOnceWithTheReply) {
  const GUID service = MakeGuid(3);
  ServeEcho(service, 9);
  CSignal signal;
  std::vector<std::string> replies;
  int context = 0;
  void* pSeenContext = nullptr;
  CAsyn asyn;
  asyn.fn = [&](int32_t nRet, const std::string& payload, void* pContext) {
    signal.Notify([&] {
      replies.push_back(std::to_string(nRet) + ":" + payload);
      pSeenContext = pContext;
    });
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(service, U("hello"), 5, &asyn, &context));
  ASSERT_TRUE(signal.WaitFor(1));
  Flush(service);
  EXPECT_EQ(1, signal.Count());
  signal.Locked([&] {
    EXPECT_EQ(std::vector<std::string>{"9:re:hello"}, replies);
    EXPECT_EQ(&context, pSeenContext);
  });
}

TEST_F(MsgReqEndToEnd, OneWayMessagesReachTheHandlerWithoutReplyContext) {
  const GUID service = MakeGuid(4);
  CSignal signal;
  std::vector<std::string> seen;
  int context = 0;
  CHandler handler;
  handler.fn = [&](const GUID& guid, const std::string& payload, void* pReplyCtx, void* pContext) {
    signal.Notify([&] {
      EXPECT_EQ(nullptr, pReplyCtx);
      EXPECT_EQ(&context, pContext);
      EXPECT_TRUE(msgreq_test::IsSameGuid(service, guid));
      seen.push_back(payload);
    });
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, &context));
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(service, U("abc"), 3));
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(service, U("de"), 2));
  ASSERT_TRUE(signal.WaitFor(2));
  signal.Locked([&] { EXPECT_EQ((std::vector<std::string>{"abc", "de"}), seen); });
}

TEST_F(MsgReqEndToEnd, ReplyLaterFromAnotherThreadStillReachesTheRequester) {
  const GUID service = MakeGuid(5);
  CSignal got;
  void* pKept = nullptr;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void* pReplyCtx, void*) {
    got.Notify([&] { pKept = pReplyCtx; });
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, nullptr));
  std::thread replier([&] {
    if (!got.WaitFor(1)) return;
    // The handler has returned; answer on another endpoint of the process.
    void* pCtx = got.Locked([&] { return pKept; });
    EXPECT_EQ(VEXAEP_OK, m_pRequester->Reply(3, U("later"), 5, pCtx));
  });
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  EXPECT_EQ(VEXAEP_OK,
            m_pRequester->SyncSend(service, U("q"), 1, &nReplyRet, &pReply, &dwReplyLen, kWait));
  replier.join();
  EXPECT_EQ(3, nReplyRet);
  EXPECT_EQ("later", std::string(reinterpret_cast<char*>(pReply), dwReplyLen));
  m_pRequester->Release(pReply);
}

TEST_F(MsgReqEndToEnd, WithoutHandlerSyncSendTimesOut) {
  const uint32_t kTimeout = 200;
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  vexa_test::CStdoutCapture capture;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VEXAEP_E_TIMEOUT, m_pRequester->SyncSend(MakeGuid(6), U("anyone?"), 7, &nReplyRet,
                                                     &pReply, &dwReplyLen, kTimeout));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeout - 10));
  EXPECT_EQ(nullptr, pReply);
  auto lines = capture.Lines();
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[SyncSend] m_mapACT erase unACTID = 1"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[SyncSend] nRet = 0XE0010019"));
}

TEST_F(MsgReqEndToEnd, ReplyAfterTheTimeOutLogsTheFailedFind) {
  const GUID service = MakeGuid(7);
  CSignal got;
  void* pKept = nullptr;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string& payload, void* pReplyCtx, void*) {
    if (payload == "slow") {
      got.Notify([&] { pKept = pReplyCtx; });
    } else {
      m_pResponder->Reply(0, U("ok"), 2, pReplyCtx);
    }
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, nullptr));
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_TIMEOUT,
            m_pRequester->SyncSend(service, U("slow"), 4, &nReplyRet, &pReply, &dwReplyLen, 100));
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(VEXAEP_OK, m_pResponder->Reply(0, U("late"), 4, got.Locked([&] { return pKept; })));
  Flush(service);
  auto lines = capture.Lines();
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[HandleReply] m_mapACT.find unACTID = 1 Failed"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Callback] nRet = 0XE0010001"));
}

TEST_F(MsgReqEndToEnd, ActIdsCountFromOneAcrossBothRequestKinds) {
  const GUID service = MakeGuid(8);
  CSignal signal;
  std::vector<uint64_t> ids;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void* pReplyCtx, void*) {
    if (pReplyCtx == nullptr) return;  // one-way
    signal.Notify([&] { ids.push_back(ContextACTID(pReplyCtx)); });
    m_pResponder->Reply(0, U("r"), 1, pReplyCtx);
  };
  CSignal answered;
  CAsyn asyn;
  asyn.fn = [&](int32_t, const std::string&, void*) { answered.Notify(); };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, nullptr));
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  ASSERT_EQ(VEXAEP_OK,
            m_pRequester->SyncSend(service, U("1"), 1, &nReplyRet, &pReply, &dwReplyLen, kWait));
  m_pRequester->Release(pReply);
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(service, U("-"), 1));
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(service, U("2"), 1, &asyn, nullptr));
  ASSERT_TRUE(answered.WaitFor(1));
  ASSERT_EQ(VEXAEP_OK,
            m_pRequester->SyncSend(service, U("3"), 1, &nReplyRet, &pReply, &dwReplyLen, kWait));
  m_pRequester->Release(pReply);
  signal.Locked([&] { EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), ids); });
}

// The handler gives its endpoint's turn up and its dispatcher worker is
// suspended while it waits; the reply to it arrives on the responder's own
// ID and is handled by another worker.
TEST_F(MsgReqEndToEnd, HandlerThatSyncSendsToAThirdEndpointGetsItsAnswer) {
  const GUID front = MakeGuid(9);
  const GUID back = MakeGuid(10);
  IVexaMREndPoint* pThird = Create();
  ASSERT_NE(nullptr, pThird);
  CHandler backend;
  backend.fn = [&](const GUID&, const std::string& payload, void* pReplyCtx, void*) {
    std::string reply = "[" + payload + "]";
    pThird->Reply(1, U(reply), L(reply), pReplyCtx);
  };
  CHandler frontend;
  frontend.fn = [&](const GUID&, const std::string& payload, void* pReplyCtx, void*) {
    VEXAEP_RESULT nInner = 0;
    unsigned char* pInner = nullptr;
    VEXAEP_DWORD dwInner = 0;
    int32_t nRet =
        m_pResponder->SyncSend(back, U(payload), L(payload), &nInner, &pInner, &dwInner, kWait);
    std::string reply =
        nRet == VEXAEP_OK ? std::string(reinterpret_cast<char*>(pInner), dwInner) + "!" : "failed";
    if (nRet == VEXAEP_OK) m_pResponder->Release(pInner);
    m_pResponder->Reply(nInner + 1, U(reply), L(reply), pReplyCtx);
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, pThird->Receive(back, &backend, nullptr));
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(front, &frontend, nullptr));
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  ASSERT_EQ(VEXAEP_OK,
            m_pRequester->SyncSend(front, U("in"), 2, &nReplyRet, &pReply, &dwReplyLen, kWait));
  EXPECT_EQ(2, nReplyRet);
  EXPECT_EQ("[in]!", std::string(reinterpret_cast<char*>(pReply), dwReplyLen));
  m_pRequester->Release(pReply);
}

// Uninitialize ends a wait without limit with 0xE0010001; a wait with a
// time-out still ends at its time-out. The held requests get no reply.
TEST_F(MsgReqEndToEnd, UninitializeEndsWaitsWithoutLimit) {
  const GUID service = MakeGuid(11);
  CSignal got;
  std::vector<void*> kept;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void* pReplyCtx, void*) {
    got.Notify([&] { kept.push_back(pReplyCtx); });
  };
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, nullptr));
  std::atomic<int32_t> nForever{0}, nFinite{0};
  auto send = [&](uint32_t dwMilliseconds, std::atomic<int32_t>* pResult) {
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    *pResult = m_pRequester->SyncSend(service, U("wait"), 4, &nReplyRet, &pReply, &dwReplyLen,
                                      dwMilliseconds);
  };
  std::thread forever(send, 0xFFFFFFFFu, &nForever);
  std::thread finite(send, 500u, &nFinite);
  // On every way out: the stop ends the wait without limit and the handler's
  // deliveries, and the senders are joined before what they use is destroyed.
  vexa_test::CAtScopeExit stop([&] {
    for (IVexaMREndPoint* p : m_created) p->Uninitialize();
    if (forever.joinable()) forever.join();
    if (finite.joinable()) finite.join();
  });
  ASSERT_TRUE(got.WaitFor(2));
  auto start = std::chrono::steady_clock::now();
  m_pRequester->Uninitialize();
  forever.join();
  EXPECT_EQ(VEXAEP_E_WAIT, nForever.load());
  finite.join();
  EXPECT_EQ(VEXAEP_E_TIMEOUT, nFinite.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (void* pCtx : kept) EXPECT_EQ(VEXAEP_OK, m_pResponder->Reply(0, nullptr, 0, pCtx));
}

// Destroyed without Uninitialize, an endpoint leaves no subscription behind:
// a reply to its ID and a message to its receive ID reach nobody.
TEST_F(MsgReqEndToEnd, DestroyWithoutUninitializeLeavesNoSubscription) {
  const GUID service = MakeGuid(12);
  const GUID orphan = MakeGuid(13);
  CSignal got;
  void* pKept = nullptr;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void* pReplyCtx, void*) {
    got.Notify([&] { pKept = pReplyCtx; });
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, nullptr));
  IVexaMREndPoint* pDoomed =
      static_cast<IVexaMREndPoint*>(s_module->CreateObject(L"VexaMREndPoint"));
  ASSERT_NE(nullptr, pDoomed);
  ASSERT_EQ(VEXAEP_OK, pDoomed->Initialize());
  CHandler never;
  never.fn = [](const GUID&, const std::string&, void*, void*) { ADD_FAILURE(); };
  ASSERT_EQ(VEXAEP_OK, pDoomed->Receive(orphan, &never, nullptr));
  CAsyn asyn;
  asyn.fn = [](int32_t, const std::string&, void*) { ADD_FAILURE(); };
  ASSERT_EQ(VEXAEP_OK, pDoomed->AsynSend(service, U("q"), 1, &asyn, nullptr));
  ASSERT_TRUE(got.WaitFor(1));
  s_module->DestroyObject(L"VexaMREndPoint", pDoomed);

  EXPECT_EQ(VEXAEP_OK, m_pResponder->Reply(0, U("late"), 4, got.Locked([&] { return pKept; })));
  EXPECT_EQ(VEXAEP_OK, m_pRequester->AsynSend(orphan, U("hello?"), 6));
  vexa_test::CVexacControl control(s_install->LibraryPath());
  ASSERT_TRUE(control.Ok());
  EXPECT_TRUE(control.WaitIdle(kWait));
}

// Raw messages on the bus, published by the test through the stand-in's own
// functions, reach the responder's endpoint through the real dispatcher:
// invalid ones are dropped after their lines (each buffer released once, as
// the asan preset checks), and a refused request gets no reply.
class CRawPublisher {
 public:
  explicit CRawPublisher(const vexa_test::CPrivateInstall& install)
      : m_bus(install.LibraryPath()), m_control(install.LibraryPath()) {}
  bool Publish(const GUID& topic, const std::vector<unsigned char>& bytes) {
    return m_bus.PublishBytes(topic, bytes);
  }
  DWORD PublishCount() { return m_control.CallCount("Publish"); }

 private:
  vexa_test::CRawBus m_bus;
  vexa_test::CVexacControl m_control;
};

std::vector<unsigned char> Message(std::initializer_list<std::pair<size_t, uint32_t>> fields,
                                   size_t cb) {
  std::vector<unsigned char> m(cb, 0);
  for (const auto& f : fields)
    for (int i = 0; i < 4; ++i) m[f.first + i] = static_cast<unsigned char>(f.second >> (8 * i));
  return m;
}

TEST_F(MsgReqEndToEnd, InvalidDeliveriesAreDroppedAndRefusedRequestsGetNoReply) {
  const GUID service = MakeGuid(14);
  CSignal signal;
  std::vector<std::string> seen;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string& payload, void* pReplyCtx, void*) {
    // Requests are answered, so that a reply would show on the bus.
    if (pReplyCtx != nullptr) m_pResponder->Reply(0, nullptr, 0, pReplyCtx);
    signal.Notify([&] { seen.push_back(payload); });
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(service, &handler, nullptr));
  CRawPublisher raw(*s_install);
  const std::vector<std::vector<unsigned char>> invalid = {
      Message({}, 3),                          // no type
      Message({{0, 0}}, 12),                   // type 0
      Message({{0, 1}, {4, 4}}, 12),           // type 1
      Message({{0, 2}}, 7),                    // one-way shorter than its header
      Message({{0, 2}, {4, 5}}, 12),           // one-way claiming 5 of 4
      Message({{0, 3}, {8, 1}}, 59),           // request shorter than its header
      Message({{0, 3}, {8, 1}, {56, 5}}, 64),  // request claiming 5 of 4
      Message({{0, 3}, {8, 2}, {32, 1}}, 64),  // request of version 2
      Message({{0, 4}, {8, 1}, {44, 9}}, 56),  // reply claiming 9 of 8
      Message({{0, 4}, {8, 2}, {16, 1}}, 56),  // reply of version 2
  };
  vexa_test::CStdoutCapture capture;
  DWORD dwBefore = raw.PublishCount();
  for (const auto& m : invalid) ASSERT_TRUE(raw.Publish(service, m));
  // Deliveries on one subscription are handled in order: once this one-way
  // message arrives, every message before it has been handled.
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(service, U("end"), 3));
  ASSERT_TRUE(signal.WaitFor(1));
  EXPECT_EQ(dwBefore + invalid.size() + 1, raw.PublishCount());  // the responder sent nothing
  auto lines = capture.Lines();
  signal.Locked([&] { EXPECT_EQ(std::vector<std::string>{"end"}, seen); });
  EXPECT_EQ(6u, CountEnding(lines, kTag + "[Callback] nRet = 0XE0010002"));
  EXPECT_EQ(2u, CountEnding(lines, kTag + "[Callback] nRet = 0XE0010000"));
  EXPECT_EQ(2u, CountEnding(lines, kTag + "[Callback] nRet = 0XE0010001"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[HandleRequest] nRet = 0XE0010001"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[HandleReply] pReplyMsg->ReplyMsgHead.nVersion Error"));
}

// ---- callbacks that call back into the module ----

// A handler that sends (SyncSend) while a reply callback of the same
// endpoint registers and removes a handler: each waits until the other runs,
// so the two take the endpoint's state in both orders at once. Both end, and
// the SyncSend gets its reply.
TEST_F(MsgReqEndToEnd, HandlerSendsWhileAReplyCallbackReceivesOnTheSameEndpoint) {
  const GUID echo = MakeGuid(40);
  const GUID own = MakeGuid(41);
  const GUID added = MakeGuid(42);
  ServeEcho(echo, 0);
  CSignal inHandler, inReply, done;
  std::atomic<int32_t> nSend{-1}, nReceive{-1};
  std::string strReply;
  CHandler unused;
  unused.fn = [](const GUID&, const std::string&, void*, void*) {};
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void*, void*) {
    inHandler.Notify();
    inReply.WaitFor(1);
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    nSend = m_pRequester->SyncSend(echo, U("h"), 1, &nReplyRet, &pReply, &dwReplyLen, 3000);
    if (nSend == VEXAEP_OK) {
      strReply.assign(reinterpret_cast<char*>(pReply), dwReplyLen);
      m_pRequester->Release(pReply);
    }
    done.Notify();
  };
  CAsyn reply;
  reply.fn = [&](int32_t, const std::string&, void*) {
    inReply.Notify();
    inHandler.WaitFor(1);
    nReceive = m_pRequester->Receive(added, &unused, nullptr);
    m_pRequester->Unreceive(added);
    done.Notify();
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, m_pRequester->Receive(own, &handler, nullptr));
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(echo, U("a"), 1, &reply, nullptr));
  ASSERT_EQ(VEXAEP_OK, m_pResponder->AsynSend(own, U("go"), 2));
  ASSERT_TRUE(done.WaitFor(2, std::chrono::seconds(20)));
  EXPECT_EQ(VEXAEP_OK, nReceive.load());
  EXPECT_EQ(VEXAEP_OK, nSend.load());
  EXPECT_EQ("re:h", strReply);
}

// A handler's SyncSend without limit waits as long as its reply takes: its
// dispatcher worker is suspended meanwhile, so the request and the reply
// run on others.
TEST_F(MsgReqEndToEnd, SyncSendWithoutLimitInsideAHandlerWaitsForASlowResponder) {
  const GUID back = MakeGuid(60);
  const GUID front = MakeGuid(61);
  IVexaMREndPoint* pThird = Create();
  ASSERT_NE(nullptr, pThird);
  CHandler backend;
  backend.fn = [&](const GUID&, const std::string&, void* pReplyCtx, void*) {
    // The slow responder: past the 5 s that such a wait was once cut at.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    pThird->Reply(7, U("late"), 4, pReplyCtx);
  };
  CSignal ended;
  int32_t nResult = VEXAEP_E_FAIL;
  VEXAEP_RESULT nReplyResult = 0;
  std::string strReply;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void*, void*) {
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    const int32_t nRet =
        m_pResponder->SyncSend(back, U("x"), 1, &nReplyRet, &pReply, &dwReplyLen, 0xFFFFFFFFu);
    ended.Notify([&] {
      nResult = nRet;
      if (nRet != VEXAEP_OK) return;
      nReplyResult = nReplyRet;
      strReply.assign(reinterpret_cast<const char*>(pReply), dwReplyLen);
    });
    if (nRet == VEXAEP_OK) m_pResponder->Release(pReply);
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, pThird->Receive(back, &backend, nullptr));
  ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(front, &handler, nullptr));
  ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(front, U("go"), 2));
  ASSERT_TRUE(ended.WaitFor(1, std::chrono::seconds(30)));
  ended.Locked([&] {
    EXPECT_EQ(VEXAEP_OK, nResult) << std::hex << nResult;
    EXPECT_EQ(7, nReplyResult);
    EXPECT_EQ("late", strReply);
  });
}

// Five handlers on five IDs, each waiting without limit for a reply that the
// test gives only later: four wait with their dispatcher workers suspended;
// the fifth would take the last worker that can deliver anything, so its
// SyncSend ends at once, unsent, with 0xE0010001 and a line. That frees the
// worker, which then carries the four requests and their replies.
TEST_F(MsgReqEndToEnd, FiveHandlersWaitingWithoutLimitForRepliesEndOneAtOnceTheRestReplied) {
  const GUID back = MakeGuid(50);
  IVexaMREndPoint* pThird = Create();
  ASSERT_NE(nullptr, pThird);
  CSignal arrived;
  std::vector<void*> contexts;
  CHandler backend;
  backend.fn = [&](const GUID&, const std::string&, void* pReplyCtx, void*) {
    arrived.Notify([&] { contexts.push_back(pReplyCtx); });
  };
  const int kHandlers = 5;
  CSignal ended;
  std::vector<int32_t> results;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void*, void*) {
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    int32_t nRet =
        m_pResponder->SyncSend(back, U("x"), 1, &nReplyRet, &pReply, &dwReplyLen, 0xFFFFFFFFu);
    if (nRet == VEXAEP_OK) m_pResponder->Release(pReply);
    ended.Notify([&] { results.push_back(nRet); });
  };
  auto stop = UninitializeAtExit();
  ASSERT_EQ(VEXAEP_OK, pThird->Receive(back, &backend, nullptr));
  for (int i = 0; i < kHandlers; ++i)
    ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(MakeGuid(51 + i), &handler, nullptr));
  vexa_test::CStdoutCapture capture;
  for (int i = 0; i < kHandlers; ++i)
    ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(MakeGuid(51 + i), U("go"), 2));
  ASSERT_TRUE(ended.WaitFor(1, std::chrono::seconds(20)));
  ASSERT_TRUE(arrived.WaitFor(kHandlers - 1, std::chrono::seconds(20)));
  ended.Locked([&] {
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(VEXAEP_E_WAIT, results[0]) << std::hex << results[0];
  });
  EXPECT_EQ(1u, CountEnding(capture.Lines(),
                            kTag + "[SyncSend] INFINITE In Callback, Every Other Dispatcher "
                                   "Worker Waits, Not Sent"));
  // The four waits go on until their replies come.
  arrived.Locked([&] {
    EXPECT_EQ(static_cast<size_t>(kHandlers - 1), contexts.size());
    for (void* pCtx : contexts) EXPECT_EQ(VEXAEP_OK, pThird->Reply(0, U("ok"), 2, pCtx));
  });
  ASSERT_TRUE(ended.WaitFor(kHandlers, std::chrono::seconds(20)));
  ended.Locked([&] {
    for (size_t i = 1; i < results.size(); ++i)
      EXPECT_EQ(VEXAEP_OK, results[i]) << std::hex << results[i];
  });
}

// Two publish/subscribe endpoints whose subscribers, running at once,
// subscribe and unsubscribe on each other's endpoint: both calls end.
TEST_F(MsgReqEndToEnd, SubscribersOfTwoEndpointsSubscribeOnEachOther) {
  class CSubscriber : public ISubscribeCallback {
   public:
    std::function<void()> fn;
    void Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) override { fn(); }
  };
  auto* pX = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(L"VexaPSEndPoint"));
  auto* pY = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(L"VexaPSEndPoint"));
  ASSERT_NE(nullptr, pX);
  ASSERT_NE(nullptr, pY);
  vexa_test::CAtScopeExit destroy([&] {
    s_module->DestroyObject(L"VexaPSEndPoint", pX);
    s_module->DestroyObject(L"VexaPSEndPoint", pY);
  });
  ASSERT_EQ(VEXAEP_OK, pX->Initialize());
  ASSERT_EQ(VEXAEP_OK, pY->Initialize());
  const GUID a = MakeGuid(60), b = MakeGuid(61), c = MakeGuid(62), d = MakeGuid(63);
  CSignal inX, inY, done;
  std::atomic<int32_t> nOnY{-1}, nOnX{-1};
  CSubscriber idle;
  idle.fn = [] {};
  CSubscriber onX, onY;
  onX.fn = [&] {
    inX.Notify();
    inY.WaitFor(1);
    nOnY = pY->Subscribe(c, &idle, nullptr);
    pY->Unsubscribe(c);
    done.Notify();
  };
  onY.fn = [&] {
    inY.Notify();
    inX.WaitFor(1);
    nOnX = pX->Subscribe(d, &idle, nullptr);
    pX->Unsubscribe(d);
    done.Notify();
  };
  vexa_test::CAtScopeExit stop([&] {
    pX->Uninitialize();
    pY->Uninitialize();
  });
  ASSERT_EQ(VEXAEP_OK, pX->Subscribe(a, &onX, nullptr));
  ASSERT_EQ(VEXAEP_OK, pY->Subscribe(b, &onY, nullptr));
  ASSERT_EQ(VEXAEP_OK, pX->Publish(a, U("1"), 1));
  ASSERT_EQ(VEXAEP_OK, pX->Publish(b, U("2"), 1));
  ASSERT_TRUE(done.WaitFor(2, std::chrono::seconds(20)));
  EXPECT_EQ(VEXAEP_OK, nOnY.load());
  EXPECT_EQ(VEXAEP_OK, nOnX.load());
}

// Callbacks run outside the endpoints' locks, yet ending a subscription or a
// handler on a host thread still returns only once its running callback has
// returned: the host may free the callback then.
TEST_F(MsgReqEndToEnd, EndingOnAHostThreadWaitsForTheRunningCallback) {
  auto* pPS = static_cast<IVexaPSEndPoint*>(s_module->CreateObject(L"VexaPSEndPoint"));
  ASSERT_NE(nullptr, pPS);
  vexa_test::CAtScopeExit destroy([&] { s_module->DestroyObject(L"VexaPSEndPoint", pPS); });
  ASSERT_EQ(VEXAEP_OK, pPS->Initialize());
  const GUID id = MakeGuid(70);
  // Round n: the callback runs, and returns once release counts n.
  CSignal running, release;
  std::atomic<int> nRound{0};
  std::atomic<bool> bReturned{false};
  auto body = [&] {
    const int n = nRound.load();
    running.Notify();
    release.WaitFor(n);
    bReturned = true;
  };
  class CSubscriber : public ISubscribeCallback {
   public:
    std::function<void()> fn;
    void Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) override { fn(); }
  } subscriber;
  subscriber.fn = body;
  CHandler handler;
  handler.fn = [&](const GUID&, const std::string&, void*, void*) { body(); };
  struct Case {
    const char* name;
    std::function<void()> fnStart, fnTrigger, fnEnd;
  };
  const Case cases[] = {
      {"Unsubscribe", [&] { ASSERT_EQ(VEXAEP_OK, pPS->Subscribe(id, &subscriber, nullptr)); },
       [&] { ASSERT_EQ(VEXAEP_OK, pPS->Publish(id, U("p"), 1)); }, [&] { pPS->Unsubscribe(id); }},
      {"Unreceive", [&] { ASSERT_EQ(VEXAEP_OK, m_pResponder->Receive(id, &handler, nullptr)); },
       [&] { ASSERT_EQ(VEXAEP_OK, m_pRequester->AsynSend(id, U("m"), 1)); },
       [&] { m_pResponder->Unreceive(id); }},
      {"Uninitialize", [&] { ASSERT_EQ(VEXAEP_OK, pPS->Subscribe(id, &subscriber, nullptr)); },
       [&] { ASSERT_EQ(VEXAEP_OK, pPS->Publish(id, U("p"), 1)); }, [&] { pPS->Uninitialize(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = ++nRound;
    bReturned = false;
    c.fnStart();
    c.fnTrigger();
    ASSERT_TRUE(running.WaitFor(n));
    CSignal ended;
    std::atomic<bool> bReturnedFirst{false};
    std::thread ender([&] {
      c.fnEnd();
      bReturnedFirst = bReturned.load();
      ended.Notify();
    });
    // It must not end while the callback still runs.
    EXPECT_FALSE(ended.WaitFor(1, std::chrono::milliseconds(200)));
    release.Notify();
    EXPECT_TRUE(ended.WaitFor(1));
    ender.join();
    EXPECT_TRUE(bReturnedFirst.load());
  }
  pPS->Uninitialize();
}

}  // namespace
