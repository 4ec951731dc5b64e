// The endpoints' traffic through the exports, once on each transport of the
// stand-in bus: in-process, and NATS (a nats-server of the test; even this
// process's own subscribers are reached through the server).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleLoader.h"
#include "NatsServer.h"
#include "PrivateInstall.h"
#include "RecordingSubscriber.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const GUID kTopic = {0x51A0C3E2u, 0x7D14, 0x4B3F, {0x9E, 0x21, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
const GUID kService = {
    0x51A0C3E3u, 0x7D14, 0x4B3F, {0x9E, 0x21, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x60}};

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Collects what callbacks hand over, for the test's thread to wait on.
class CInbox {
 public:
  void Add(const unsigned char* p, uint32_t n, bool bRequest) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stores a copy of the n bytes, so nothing here depends on the caller's buffer once the
    // callback returns.
    m_items.emplace_back(Bytes(p, p + n), bRequest);
    m_cv.notify_all();
  }
  bool WaitFor(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_items.size() >= nCount; });
  }
  std::vector<std::pair<Bytes, bool>> Items() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::pair<Bytes, bool>> m_items;
};

// Echoes requests with "re:" in front; records one-way messages too.
class CResponder : public IReceiveCallback {
 public:
  IVexaMREndPoint* pEndPoint = nullptr;
  // A null pReplyCtx marks a message that wants no answer. The message is recorded before the
  // reply goes out, so whoever holds the reply can already find the request in the inbox.
  // pEndPoint must be set before the endpoint's Receive call, as requests are answered through it.
  void Callback(const GUID&, const unsigned char* pData, VEXAEP_DWORD dwLen, void* pReplyCtx,
                void*) override {
    inbox.Add(pData, dwLen, pReplyCtx != nullptr);
    if (pReplyCtx == nullptr) return;
    Bytes reply = Of("re:");
    reply.insert(reply.end(), pData, pData + dwLen);
    pEndPoint->Reply(VEXAEP_OK, reply.data(), static_cast<uint32_t>(reply.size()), pReplyCtx);
  }
  CInbox inbox;
};

class CReplyCatcher : public IAsynSendCallback {
 public:
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwLen,
                void*) override {
    // Set before the inbox wakes the waiting test, which reads nResult right after WaitFor.
    nResult = nRet;
    inbox.Add(pData, dwLen, false);
  }
  std::atomic<int32_t> nResult{-1};
  CInbox inbox;
};

enum class ETransport { kInProcess, kNats };

void PrintTo(ETransport e, std::ostream* os) {
  *os << (e == ETransport::kNats ? "NATS" : "in-process");
}

// Gives each test an installation, a bus chosen by the parameter and a loaded module. Tests get
// their endpoints through Open; TearDown uninitializes and destroys them before it shuts the
// module down.
class Transports : public ::testing::TestWithParam<ETransport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    // The variable is put in place, or an inherited one removed, before the module is loaded and
    // initialized.
    if (GetParam() == ETransport::kNats) {
      ASSERT_TRUE(m_server.Start()) << m_server.Error();
      setenv("TAVROVEXAC_URL", m_server.Url().c_str(), 1);
    } else {
      unsetenv("TAVROVEXAC_URL");
    }
    ASSERT_TRUE(m_module.Load()) << dlerror();
    ASSERT_EQ(VEXAEP_OK, m_module.InitializeDll(nullptr));
    // TearDown runs even when an assertion above ends SetUp early; this flag keeps it from
    // uninitializing a module that was not initialized.
    m_bStarted = true;
  }
  void TearDown() override {
    for (auto& entry : m_endpoints) {
      // The stored pointer has lost its type, so the name picks the cast, which must match the
      // interface Open was called with. A third kind of endpoint needs its own branch here.
      if (entry.second == L"VexaPSEndPoint")
        static_cast<IVexaPSEndPoint*>(entry.first)->Uninitialize();
      else
        static_cast<IVexaMREndPoint*>(entry.first)->Uninitialize();
      m_module.DestroyObject(entry.second.c_str(), entry.first);
    }
    if (m_bStarted) m_module.UninitializeDll();
    // The environment belongs to the whole process, so the next test must not find this server's
    // address.
    unsetenv("TAVROVEXAC_URL");
  }
  template <class I>
  I* Open(const wchar_t* pwszName) {
    I* p = static_cast<I*>(m_module.CreateObject(pwszName));
    if (p == nullptr) return nullptr;
    // Registered before Initialize, so that TearDown also destroys an endpoint whose Initialize
    // failed and for which the caller gets null.
    m_endpoints.emplace_back(p, pwszName);
    return p->Initialize() == VEXAEP_OK ? p : nullptr;
  }

  // Members are destroyed in reverse order, so m_module goes before m_server, whose destructor
  // stops the server, and m_install goes last.
  vexa_test::CPrivateInstall m_install;
  vexa_e2e::CNatsServer m_server;
  LoadedModule m_module;
  bool m_bStarted = false;
  std::vector<std::pair<void*, std::wstring>> m_endpoints;
  // The tests' callback objects: members, so that they outlive the
  // endpoints' subscriptions, which end in TearDown.
  vexa_test::CRecordingSubscriber m_subscriber;
  CResponder m_responder;
  CReplyCatcher m_catcher;
};

TEST_P(Transports, PublicationsReachTheSubscriberWholeAndInOrder) {
  auto* pSub = Open<IVexaPSEndPoint>(L"VexaPSEndPoint");
  auto* pPub = Open<IVexaPSEndPoint>(L"VexaPSEndPoint");
  ASSERT_TRUE(pSub != nullptr && pPub != nullptr);
  vexa_test::CRecordingSubscriber& subscriber = m_subscriber;
  ASSERT_EQ(VEXAEP_OK, pSub->Subscribe(kTopic, &subscriber, nullptr));
  Bytes allBytes;
  // All 256 byte values, zero included, catch any handling of the data as text; the 70000-byte
  // message below is longer than a 16-bit length can express.
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<unsigned char>(i));
  const std::vector<Bytes> sent = {Of("first"), allBytes, Of("grüße ✓"), Bytes(70000, 0xA5)};
  for (const Bytes& msg : sent)
    ASSERT_EQ(VEXAEP_OK, pPub->Publish(kTopic, msg.data(), static_cast<uint32_t>(msg.size())));
  ASSERT_TRUE(subscriber.WaitFor(sent.size()));
  auto got = subscriber.Deliveries();
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], got[i].data) << "message " << i;
}

TEST_P(Transports, SyncSendGetsTheRespondersReply) {
  auto* pServer = Open<IVexaMREndPoint>(L"VexaMREndPoint");
  auto* pClient = Open<IVexaMREndPoint>(L"VexaMREndPoint");
  ASSERT_TRUE(pServer != nullptr && pClient != nullptr);
  CResponder& responder = m_responder;
  responder.pEndPoint = pServer;
  ASSERT_EQ(VEXAEP_OK, pServer->Receive(kService, &responder, nullptr));
  // The second round shows that the same endpoints serve more than one request; "zwei" must come
  // back as "re:zwei", 7 bytes.
  for (std::string text : {"ping", "zwei"}) {
    VEXAEP_RESULT nReplyRet = -1;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    // Of(text) is a temporary that lives until the full expression ends, so its data stays valid
    // while SyncSend runs.
    ASSERT_EQ(VEXAEP_OK,
              pClient->SyncSend(kService, Of(text).data(), static_cast<uint32_t>(text.size()),
                                &nReplyRet, &pReply, &dwReplyLen, 5000));
    EXPECT_EQ(VEXAEP_OK, nReplyRet);
    EXPECT_EQ("re:" + text, std::string(reinterpret_cast<const char*>(pReply), dwReplyLen));
    pClient->Release(pReply);
  }
}

TEST_P(Transports, AsynSendRepliesAndOneWayMessagesArrive) {
  auto* pServer = Open<IVexaMREndPoint>(L"VexaMREndPoint");
  auto* pClient = Open<IVexaMREndPoint>(L"VexaMREndPoint");
  ASSERT_TRUE(pServer != nullptr && pClient != nullptr);
  CResponder& responder = m_responder;
  responder.pEndPoint = pServer;
  ASSERT_EQ(VEXAEP_OK, pServer->Receive(kService, &responder, nullptr));
  CReplyCatcher& catcher = m_catcher;
  Bytes note = Of("note"), ask = Of("ask");
  // Sent without a callback, the note must reach the responder with a null reply context; the ask,
  // sent with one, must carry a context.
  ASSERT_EQ(VEXAEP_OK,
            pClient->AsynSend(kService, note.data(), static_cast<uint32_t>(note.size())));
  ASSERT_EQ(VEXAEP_OK, pClient->AsynSend(kService, ask.data(), static_cast<uint32_t>(ask.size()),
                                         &catcher, nullptr));
  ASSERT_TRUE(catcher.inbox.WaitFor(1));
  EXPECT_EQ(VEXAEP_OK, catcher.nResult.load());
  EXPECT_EQ(Of("re:ask"), catcher.inbox.Items()[0].first);
  // The reply shows only that the ask arrived. Waiting for two items makes got[1] exist before it
  // is read, and the checks also require the order of sending.
  ASSERT_TRUE(responder.inbox.WaitFor(2));
  auto got = responder.inbox.Items();
  EXPECT_EQ(std::make_pair(note, false), got[0]);
  EXPECT_EQ(std::make_pair(ask, true), got[1]);
}

INSTANTIATE_TEST_SUITE_P(Bus, Transports,
                         ::testing::Values(ETransport::kInProcess, ETransport::kNats),
                         [](const ::testing::TestParamInfo<ETransport>& info) {
                           // Test names allow no hyphen, so the "in-process" of PrintTo cannot
                           // serve here; a full name reads
                           // Bus/Transports.SyncSendGetsTheRespondersReply/Nats.
                           return info.param == ETransport::kNats ? "Nats" : "InProcess";
                         });

}  // namespace
