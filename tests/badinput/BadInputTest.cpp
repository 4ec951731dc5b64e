// Bad inputs through the exports, as a careless or hostile host or bus would
// give them: every operation with null, empty, zero-length, maximum-length
// (0xFFFFFFF8 to 0xFFFFFFFF), all-zero-GUID and wrong-type arguments, and
// every kind of malformed delivery put on the stand-in bus. Each row gives
// its documented result and the process lives on; the module still works
// afterwards. The suite prints how many bad inputs it tried.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "RawBus.h"
#include "RecordingSubscriber.h"
#include "StressHost.h"
#include "bus/VexacApi.h"
#include "genlib/Base64.h"

namespace {

using vexa_stress::CQuietStdout;
using Bytes = std::vector<unsigned char>;

const GUID kZero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const GUID kTopic = {0xbad10001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const GUID kOtherTopic = {0xbad10002, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const GUID kResponder = {0xbad20001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const unsigned char kAbc[] = {'a', 'b', 'c'};
const uint32_t kMaxLengths[] = {0xFFFFFFF8u, 0xFFFFFFF9u, 0xFFFFFFFAu, 0xFFFFFFFBu,
                                0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu};

int g_nTried = 0;  // bad inputs tried by the whole suite

// The recording subscriber, which records the requests and one-way messages
// of a handler too, and keeps the requests' reply contexts.
class CRecorder : public vexa_test::CRecordingSubscriber, public IReceiveCallback {
 public:
  using vexa_test::CRecordingSubscriber::Callback;
  void Callback(const GUID& guid, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pReplyCtx, void*) override {
    if (pReplyCtx != nullptr) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecCtx.push_back(pReplyCtx);
    }
    Record(guid, pData, dwDataLen, pReplyCtx);
  }
  // The payloads of every call, in order.
  std::vector<Bytes> Calls() {
    std::vector<Bytes> vec;
    for (const vexa_test::CDelivery& d : Deliveries()) vec.push_back(d.data);
    return vec;
  }
  // Reply contexts of requests, taken over by the caller.
  std::vector<void*> TakeContexts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<void*> vec;
    vec.swap(m_vecCtx);
    return vec;
  }

 private:
  std::mutex m_mutex;
  std::vector<void*> m_vecCtx;
};

class CNoReply : public IAsynSendCallback {
 public:
  void Callback(VEXAEP_RESULT, const unsigned char*, VEXAEP_DWORD, void*) override {}
};

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
Bytes Short(uint32_t nType, uint32_t nLenField, const Bytes& payload) {
  Bytes b;
  Put32(b, nType);
  Put32(b, nLenField);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Request(uint32_t nVersion, uint32_t nLenField, const Bytes& payload) {
  Bytes b;
  Put32(b, 3);
  Put32(b, 0);
  Put32(b, nVersion);
  const unsigned char* g = reinterpret_cast<const unsigned char*>(&kOtherTopic);
  b.insert(b.end(), g, g + 16);
  Put32(b, 0);
  Put32(b, 77);  // ACT id, low word
  Put32(b, 0);
  b.resize(b.size() + 16, 0);
  Put32(b, nLenField);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Reply(uint32_t nVersion, uint32_t nLenField, const Bytes& payload) {
  Bytes b;
  Put32(b, 4);
  Put32(b, 0);
  Put32(b, nVersion);
  Put32(b, 0);
  Put32(b, 1);
  Put32(b, 0);
  b.resize(b.size() + 16, 0);
  Put32(b, 0);
  Put32(b, nLenField);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_pHost = new vexa_stress::CStressHost(); }
  static void TearDownTestSuite() {
    delete s_pHost;
    s_pHost = nullptr;
    printf("bad inputs tried: %d\n", g_nTried);
  }
  void SetUp() override {
    ASSERT_TRUE(s_pHost->Ok());
    m_pPS = s_pHost->CreatePS();
    m_pMR = s_pHost->CreateMR();
    ASSERT_NE(nullptr, m_pPS);
    ASSERT_NE(nullptr, m_pMR);
    ASSERT_EQ(VEXAEP_OK, m_pPS->Initialize());
    ASSERT_EQ(VEXAEP_OK, m_pMR->Initialize());
  }
  void TearDown() override {
    if (m_pPS != nullptr) {
      m_pPS->Uninitialize();
      s_pHost->Destroy(m_pPS);
    }
    if (m_pMR != nullptr) {
      m_pMR->Uninitialize();
      s_pHost->Destroy(m_pMR);
    }
  }

  static vexa_stress::CStressHost* s_pHost;
  IVexaPSEndPoint* m_pPS = nullptr;
  IVexaMREndPoint* m_pMR = nullptr;
  // The tests' subscriber, handler and reply callback: members, so that they
  // outlive the endpoints' subscriptions, which end in TearDown.
  CRecorder m_sub;
  CRecorder m_handler;
  CNoReply m_noReply;
};
vexa_stress::CStressHost* BadInput::s_pHost = nullptr;

struct CallRow {
  const char* pszWhat;
  int32_t nExpected;
  std::function<int32_t()> call;
};

// The module's lines go to /dev/null while the calls run; the results are
// judged afterwards, so that failure messages are seen.
void RunTable(const std::vector<CallRow>& rows) {
  std::vector<int32_t> vecResults;
  {
    CQuietStdout quiet;
    for (const auto& row : rows) vecResults.push_back(row.call());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    ++g_nTried;
    EXPECT_EQ(rows[i].nExpected, vecResults[i]) << rows[i].pszWhat;
  }
}

TEST_F(BadInput, PublishSubscribeArguments) {
  CRecorder& sub = m_sub;
  std::vector<CallRow> rows = {
      {"Publish null data", VEXAEP_E_INVALIDARG,
       [&] { return m_pPS->Publish(kTopic, nullptr, 3); }},
      {"Publish zero length", VEXAEP_E_INVALIDARG, [&] { return m_pPS->Publish(kTopic, kAbc, 0); }},
      {"Publish null and zero", VEXAEP_E_INVALIDARG,
       [&] { return m_pPS->Publish(kTopic, nullptr, 0); }},
      {"Subscribe null subscriber", VEXAEP_E_INVALIDARG,
       [&] { return m_pPS->Subscribe(kTopic, nullptr, nullptr); }},
      {"Unsubscribe never subscribed", VEXAEP_E_NOTSUBSCRIBED,
       [&] { return m_pPS->Unsubscribe(kOtherTopic); }},
      {"Unsubscribe all-zero GUID", VEXAEP_E_FAIL, [&] { return m_pPS->Unsubscribe(kZero); }},
      {"Subscribe", VEXAEP_OK, [&] { return m_pPS->Subscribe(kTopic, &sub, nullptr); }},
      {"Subscribe twice", VEXAEP_E_ALREADY,
       [&] { return m_pPS->Subscribe(kTopic, &sub, nullptr); }},
      {"Unsubscribe", VEXAEP_OK, [&] { return m_pPS->Unsubscribe(kTopic); }},
      {"Unsubscribe twice", VEXAEP_E_NOTSUBSCRIBED, [&] { return m_pPS->Unsubscribe(kTopic); }},
  };
  for (uint32_t n : kMaxLengths)
    rows.push_back({"Publish maximum length", VEXAEP_E_INVALIDARG,
                    [&, n] { return m_pPS->Publish(kTopic, kAbc, n); }});
  RunTable(rows);
  EXPECT_TRUE(sub.Calls().empty());
}

TEST_F(BadInput, MessageRequestArguments) {
  CRecorder& handler = m_handler;
  CNoReply& noReply = m_noReply;
  VEXAEP_RESULT nReplyRet = 12345;
  unsigned char* pReply = reinterpret_cast<unsigned char*>(&nReplyRet);
  VEXAEP_DWORD dwReplyLen = 54321;
  auto sync = [&](const unsigned char* p, uint32_t n, int32_t* pn, unsigned char** pp,
                  uint32_t* pl) { return m_pMR->SyncSend(kResponder, p, n, pn, pp, pl, 100); };
  std::vector<CallRow> rows = {
      {"one-way null data", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->AsynSend(kResponder, nullptr, 3); }},
      {"one-way zero length", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->AsynSend(kResponder, kAbc, 0); }},
      {"AsynSend null callback", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->AsynSend(kResponder, kAbc, 3, nullptr, nullptr); }},
      {"AsynSend null data", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->AsynSend(kResponder, nullptr, 3, &noReply, nullptr); }},
      {"AsynSend zero length", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->AsynSend(kResponder, kAbc, 0, &noReply, nullptr); }},
      {"SyncSend null data", VEXAEP_E_INVALIDARG,
       [&] { return sync(nullptr, 3, &nReplyRet, &pReply, &dwReplyLen); }},
      {"SyncSend zero length", VEXAEP_E_INVALIDARG,
       [&] { return sync(kAbc, 0, &nReplyRet, &pReply, &dwReplyLen); }},
      {"SyncSend null result", VEXAEP_E_INVALIDARG,
       [&] { return sync(kAbc, 3, nullptr, &pReply, &dwReplyLen); }},
      {"SyncSend null reply", VEXAEP_E_INVALIDARG,
       [&] { return sync(kAbc, 3, &nReplyRet, nullptr, &dwReplyLen); }},
      {"SyncSend null length", VEXAEP_E_INVALIDARG,
       [&] { return sync(kAbc, 3, &nReplyRet, &pReply, nullptr); }},
      {"SyncSend nobody answers", VEXAEP_E_TIMEOUT,
       [&] { return sync(kAbc, 3, &nReplyRet, &pReply, &dwReplyLen); }},
      {"SyncSend to the all-zero GUID", VEXAEP_E_TIMEOUT,
       [&] { return m_pMR->SyncSend(kZero, kAbc, 3, &nReplyRet, &pReply, &dwReplyLen, 100); }},
      {"Receive null handler", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->Receive(kResponder, nullptr, nullptr); }},
      // The bus picks a message's receivers when it delivers it: once it has
      // delivered what it holds, none of the requests above reaches the handler.
      {"Receive", VEXAEP_OK,
       [&] {
         s_pHost->Control().WaitIdle(10000);
         return m_pMR->Receive(kResponder, &handler, nullptr);
       }},
      {"Receive twice", VEXAEP_E_ALREADY,
       [&] { return m_pMR->Receive(kResponder, &handler, nullptr); }},
      {"Unreceive never registered", VEXAEP_OK,
       [&] {
         m_pMR->Unreceive(kOtherTopic);
         return VEXAEP_OK;
       }},
      {"Unreceive the all-zero GUID", VEXAEP_OK,
       [&] {
         m_pMR->Unreceive(kZero);
         return VEXAEP_OK;
       }},
      {"Reply null context", VEXAEP_E_INVALIDARG,
       [&] { return m_pMR->Reply(0, kAbc, 3, nullptr); }},
      {"Release null", VEXAEP_E_INVALIDARG, [&] { return m_pMR->Release(nullptr); }},
  };
  for (uint32_t n : kMaxLengths) {
    rows.push_back({"one-way maximum length", VEXAEP_E_INVALIDARG,
                    [&, n] { return m_pMR->AsynSend(kResponder, kAbc, n); }});
    rows.push_back({"AsynSend maximum length", VEXAEP_E_INVALIDARG,
                    [&, n] { return m_pMR->AsynSend(kResponder, kAbc, n, &noReply, nullptr); }});
    rows.push_back({"SyncSend maximum length", VEXAEP_E_INVALIDARG,
                    [&, n] { return sync(kAbc, n, &nReplyRet, &pReply, &dwReplyLen); }});
  }
  RunTable(rows);
  // Failed SyncSend calls leave their outputs alone.
  EXPECT_EQ(12345, nReplyRet);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&nReplyRet), pReply);
  EXPECT_EQ(54321u, dwReplyLen);
  EXPECT_TRUE(handler.Calls().empty());
}

// A real reply context answered with lengths beyond 32 bits: refused, and the
// context is released all the same (the leak checker sees it otherwise).
TEST_F(BadInput, ReplyOfMaximumLengthIsRefused) {
  CRecorder& handler = m_handler;
  ASSERT_EQ(VEXAEP_OK, m_pMR->Receive(kResponder, &handler, nullptr));
  IVexaMREndPoint* pRequester = s_pHost->CreateMR();
  ASSERT_NE(nullptr, pRequester);
  ASSERT_EQ(VEXAEP_OK, pRequester->Initialize());
  CNoReply& noReply = m_noReply;
  for (size_t i = 0; i < sizeof kMaxLengths / sizeof kMaxLengths[0]; ++i)
    ASSERT_EQ(VEXAEP_OK, pRequester->AsynSend(kResponder, kAbc, 3, &noReply, nullptr));
  ASSERT_TRUE(handler.WaitFor(8));
  std::vector<void*> vecCtx = handler.TakeContexts();
  ASSERT_EQ(8u, vecCtx.size());
  for (size_t i = 0; i < vecCtx.size(); ++i) {
    ++g_nTried;
    EXPECT_EQ(VEXAEP_E_INVALIDARG, m_pMR->Reply(0, kAbc, kMaxLengths[i], vecCtx[i]));
  }
  pRequester->Uninitialize();
  s_pHost->Destroy(pRequester);
}

// Wrong names and wrong types at the exports.
TEST_F(BadInput, ExportArguments) {
  LoadedModule& module = s_pHost->Module();
  const wchar_t* const kBadNames[] = {
      nullptr, L"", L"VexaEndPoint", L"VexaPSEndPoint ", L"VexaMREndPoint\u00e9", L"vexapsendpoin"};
  for (const wchar_t* pwsz : kBadNames) {
    ++g_nTried;
    EXPECT_EQ(nullptr, module.CreateObject(pwsz));
  }
  // Letter case does not matter.
  void* pLower = module.CreateObject(L"vexapsendpoint");
  void* pUpper = module.CreateObject(L"VEXAMRENDPOINT");
  ASSERT_NE(nullptr, pLower);
  ASSERT_NE(nullptr, pUpper);
  // A null pointer or a wrong name leaves the object alone.
  for (const wchar_t* pwsz : kBadNames) {
    ++g_nTried;
    module.DestroyObject(pwsz, pLower);
  }
  ++g_nTried;
  module.DestroyObject(L"VexaPSEndPoint", nullptr);
  const unsigned char x = 'x';
  EXPECT_EQ(VEXAEP_E_INVALIDARG, static_cast<IVexaPSEndPoint*>(pLower)->Publish(kTopic, &x, 0));
  module.DestroyObject(L"VexaPSEndPoint", pLower);
  module.DestroyObject(L"VexaMREndPoint", pUpper);
  // Publish and Subscribe on the all-zero GUID carry no check of the ID. The
  // bus picks a publication's receivers when it delivers it, so this one may
  // still reach the subscription made next; that stays until TearDown.
  CRecorder& sub = m_sub;
  g_nTried += 3;
  EXPECT_EQ(VEXAEP_OK, m_pPS->Publish(kZero, kAbc, 3));
  EXPECT_EQ(VEXAEP_OK, m_pPS->Subscribe(kZero, &sub, nullptr));
  EXPECT_EQ(VEXAEP_E_FAIL, m_pPS->Unsubscribe(kZero));
}

// Malformed deliveries put on the bus past the module: none reaches a host
// callback except the empty publish message, routed with length 0, and the
// one sound one-way message among them; sound deliveries behind them still
// arrive.
TEST_F(BadInput, MalformedDeliveries) {
  CRecorder& sub = m_sub;
  CRecorder& handler = m_handler;
  ASSERT_EQ(VEXAEP_OK, m_pPS->Subscribe(kTopic, &sub, nullptr));
  ASSERT_EQ(VEXAEP_OK, m_pMR->Receive(kResponder, &handler, nullptr));
  vexa_test::CRawBus bus(s_pHost->Install().LibraryPath());
  ASSERT_TRUE(bus.Ok());

  const std::wstring kTexts[] = {L"!!!!", L"QUJD!",   L"\u00e9\u00e9\u00e9\u00e9", L"====", L"Q",
                                 L" ",    L"QUJDRA=A"};
  const Bytes kMessages[] = {
      {0x01},
      {0x01, 0x00},
      {0x01, 0x00, 0x00},
      Bytes{0x01, 0, 0, 0, 0, 0, 0},   // 7 bytes
      Short(1, 100, {'a', 'b', 'c'}),  // length lies
      Short(1, 0xFFFFFFFF, {'a'}),
      Short(2, 3, {'a', 'b', 'c'}),  // sound one-way: only the publish endpoint drops it
      Short(3, 3, {'a', 'b', 'c'}),
      Short(4, 3, {'a', 'b', 'c'}),
      Short(0, 3, {'a', 'b', 'c'}),
      Short(2, 4, {'a', 'b', 'c'}),  // one-way whose length lies
      Short(0xFFFFFFFF, 0, {}),
      Request(2, 3, {'a', 'b', 'c'}),       // wrong version
      Request(0, 3, {'a', 'b', 'c'}),       // wrong version
      Request(1, 5, {'a', 'b', 'c', 'd'}),  // length lies
      Truncated(Request(1, 0, {}), 59),     // too short
      Reply(2, 2, {'o', 'k'}),              // wrong version, nothing pending
      Reply(1, 2, {'o', 'k'}),              // nothing pending
      Reply(1, 9, {'o', 'k'}),              // length lies
      Truncated(Reply(1, 0, {}), 47),       // too short
  };
  int nPublished = 0;
  for (const GUID* pTopic : {&kTopic, &kResponder}) {
    for (const auto& wstr : kTexts) {
      ASSERT_TRUE(bus.PublishText(*pTopic, wstr));
      ++nPublished;
    }
    for (const auto& msg : kMessages) {
      ASSERT_FALSE(msg.empty());
      ASSERT_TRUE(bus.PublishBytes(*pTopic, msg));
      ++nPublished;
    }
  }
  // The empty publish message is routed with length 0.
  ASSERT_TRUE(bus.PublishBytes(kTopic, Short(1, 0, {})));
  ++nPublished;

  // Null text, length 0 and deliveries flagged invalid, to every open sink
  // (found by a probe that the module ignores: valid flag 0).
  vexa_test::CVexacControl& ctl = s_pHost->Control();
  int nSinks = 0;
  for (VEXAC_HANDLE h = 1; h < 4096; ++h) {
    if (ctl.InjectDelivery(h, 0, 0, 0, L"AQAAAAEAAAB4", 12) != S_OK) continue;
    ++nSinks;
    ASSERT_EQ(S_OK, ctl.InjectDelivery(h, 1, 0, 0, nullptr, 0));
    ASSERT_EQ(S_OK, ctl.InjectDelivery(h, 1, 0, 0, nullptr, 12));
    ASSERT_EQ(S_OK, ctl.InjectDelivery(h, 1, 0, 0, L"AQAAAAEAAAB4", 0));
    ASSERT_EQ(S_OK, ctl.InjectDelivery(h, 1, 0, 0, L"", 0));
    nPublished += 5;
  }
  EXPECT_GE(nSinks, 2);
  g_nTried += nPublished;

  // Sound deliveries behind them: the sinks deliver in order.
  ASSERT_EQ(VEXAEP_OK, m_pPS->Publish(kTopic, kAbc, 3));
  ASSERT_EQ(VEXAEP_OK, m_pMR->AsynSend(kResponder, kAbc, 3));
  ASSERT_TRUE(sub.WaitFor(2));
  ASSERT_TRUE(handler.WaitFor(2));
  ASSERT_TRUE(ctl.WaitIdle(10000));
  std::vector<Bytes> vecSub = sub.Calls();
  ASSERT_EQ(2u, vecSub.size());
  EXPECT_TRUE(vecSub[0].empty());
  EXPECT_EQ(Bytes(kAbc, kAbc + 3), vecSub[1]);
  // The one-way message of the table is sound for the handler, and the last.
  std::vector<Bytes> vecHandler = handler.Calls();
  ASSERT_EQ(2u, vecHandler.size());
  EXPECT_EQ(Bytes(kAbc, kAbc + 3), vecHandler[0]);
  EXPECT_EQ(Bytes(kAbc, kAbc + 3), vecHandler[1]);
}

}  // namespace
