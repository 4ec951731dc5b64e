// The NATS transport over the project's own wire client (the one the
// Windows build carries), driven through the transport interface against
// a nats-server of the test: texts whole and in order, a lost server, and
// the settings it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NatsServer.h"
#include "NatsTransport.h"

namespace {

using namespace tavrovexac;

const GUID kTopic = {0x7A1B2C3Du, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
// Win32 error 1722 (0x6BA), RPC server unavailable, in HRESULT form.
const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);

// Collects the texts the transport hands over and lets the test thread wait for them. Both sides
// go through m_mutex, so OnText may be called on a thread other than the test's.
class CRecorder : public ITransportReceiver {
 public:
  HRESULT OnText(const GUID&, std::shared_ptr<const std::wstring> spText) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.push_back(*spText);
    m_cv.notify_all();
    return S_OK;
  }
  // Returns a copy of everything received so far, once there are n texts or after 10 seconds. A
  // time-out is not reported: the caller sees it as a list that is too short. Nothing is removed,
  // so later calls return the earlier texts again.
  std::vector<std::wstring> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before sleeping, so texts that came in before the call count too.
    m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_texts.size() >= n; });
    return m_texts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::wstring> m_texts;
};

class NatsWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    setenv("TAVROVEXAC_URL", m_server.Url().c_str(), 1);
  }
  // Environment variables belong to the whole process, so a value left here would leak into the
  // next test, including one set by a test that stopped at a failed assertion.
  void TearDown() override {
    for (const char* psz :
         {"TAVROVEXAC_URL", "TAVROVEXAC_TLS_CA", "TAVROVEXAC_CREDS", "TAVROVEXAC_DURABLE"})
      unsetenv(psz);
  }
  vexa_e2e::CNatsServer m_server;
  // The transports hold a plain pointer to this recorder. Each is a local of a test body and so is
  // destroyed before the fixture's members.
  CRecorder m_recorder;
};

TEST_F(NatsWire, TextsArriveWholeAndInOrder) {
  auto spTransport = CreateNatsTransport(&m_recorder);
  ASSERT_EQ(S_OK, spTransport->Open());
  ASSERT_EQ(S_OK, spTransport->Watch(kTopic));
  // The texts cover characters outside ASCII and outside the 16-bit range, an embedded null, and a
  // length of 70000, more than 16 bits can count.
  const std::vector<std::wstring> sent = {L"first", L"gr\u00FC\u00DFe \u2713 \U0001F600",
                                          std::wstring(L"a\0b", 3), std::wstring(70000, L'x')};
  for (const std::wstring& text : sent)
    ASSERT_EQ(S_OK, spTransport->Publish(kTopic, std::make_shared<std::wstring>(text)));
  EXPECT_EQ(sent, m_recorder.WaitFor(sent.size()));
  EXPECT_TRUE(spTransport->IsHealthy());
  spTransport->Close();
}

TEST_F(NatsWire, ALostServerFailsPublishUntilANewConnection) {
  auto spTransport = CreateNatsTransport(&m_recorder);
  ASSERT_EQ(S_OK, spTransport->Open());
  ASSERT_EQ(S_OK, spTransport->Watch(kTopic));
  int nPort = m_server.Port();
  m_server.Stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The client notices the closed connection some time after Stop, so health is polled every 10 ms
  // for up to 10 seconds. Publishing straight away could still meet a connection that looks alive.
  while (spTransport->IsHealthy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(spTransport->IsHealthy());
  EXPECT_EQ(kDisconnected, spTransport->Publish(kTopic, std::make_shared<std::wstring>(L"lost")));
  spTransport->Close();
  EXPECT_EQ(kDisconnected, spTransport->Open());  // no server yet
  // The server must come back on its old port, since TAVROVEXAC_URL still names that one.
  ASSERT_TRUE(m_server.Start(nPort)) << m_server.Error();
  ASSERT_EQ(S_OK, spTransport->Open());
  ASSERT_EQ(S_OK, spTransport->Watch(kTopic));
  ASSERT_EQ(S_OK, spTransport->Publish(kTopic, std::make_shared<std::wstring>(L"back")));
  // Only the text sent after the reconnect is expected. The one refused while the server was down
  // must not have been kept and sent later.
  EXPECT_EQ(std::vector<std::wstring>{L"back"}, m_recorder.WaitFor(1));
}

// The one way to authenticate this client has: a user and password (quotes
// and backslashes travel escaped) or a token in the URL.
TEST_F(NatsWire, UserAndPasswordOrTokenInTheUrlAuthenticate) {
  struct Case {
    std::vector<std::string> serverArgs;
    std::string strUserInfo;
    HRESULT hrOpen;
  } cases[] = {
      {{"--user", "u", "--pass", "p\"w\\x"}, "u:p\"w\\x@", S_OK},
      {{"--user", "u", "--pass", "p\"w\\x"}, "u:wrong@", kDisconnected},
      {{"--user", "u", "--pass", "p\"w\\x"}, "", kDisconnected},
      {{"--auth", "s3cret"}, "s3cret@", S_OK},
      {{"--auth", "s3cret"}, "other@", kDisconnected},
  };
  for (const Case& c : cases) {
    // Each case needs its own server because the login is fixed by the start arguments. Port 0 is
    // passed, so the real port is read back for the URL.
    vexa_e2e::CNatsServer server;
    ASSERT_TRUE(server.Start(0, c.serverArgs)) << server.Error();
    std::string strUrl = "nats://" + c.strUserInfo + "127.0.0.1:" + std::to_string(server.Port());
    setenv("TAVROVEXAC_URL", strUrl.c_str(), 1);
    auto spTransport = CreateNatsTransport(&m_recorder);
    ASSERT_EQ(c.hrOpen, spTransport->Open()) << c.strUserInfo;
    if (c.hrOpen == S_OK) {
      EXPECT_EQ(S_OK, spTransport->Watch(kTopic)) << c.strUserInfo;
    }
  }
}

TEST_F(NatsWire, SettingsItCannotHonourAreRefused) {
  struct Case {
    const char* pszName;
    // Port 99999 is above 65535, the highest a TCP port can be.
    std::string value;
  } cases[] = {{"TAVROVEXAC_URL", "tls://127.0.0.1:4222"},
               {"TAVROVEXAC_URL", "nats://127.0.0.1:99999"},
               {"TAVROVEXAC_URL", "http://127.0.0.1:4222"},
               {"TAVROVEXAC_TLS_CA", "/etc/ssl/certs/ca-certificates.crt"},
               {"TAVROVEXAC_CREDS", "/etc/hostname"},
               {"TAVROVEXAC_DURABLE", "1"}};
  for (const Case& c : cases) {
    // A working URL is set first, so in the cases that change another variable only that variable
    // can cause the refusal. The URL cases then overwrite it.
    setenv("TAVROVEXAC_URL", m_server.Url().c_str(), 1);
    setenv(c.pszName, c.value.c_str(), 1);
    auto spTransport = CreateNatsTransport(&m_recorder);
    // E_INVALIDARG, not kDisconnected: the setting is turned down as such and not reported as a
    // server that cannot be reached.
    EXPECT_EQ(E_INVALIDARG, spTransport->Open()) << c.pszName << "=" << c.value;
    unsetenv(c.pszName);
  }
}

}  // namespace
