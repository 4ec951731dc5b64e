// The NATS transport over the project's own wire client (the one the
// Windows build carries), driven through the transport interface against
// a nats-server of the test: texts whole and in order, a lost server, the
// settings it refuses, and TLS with a CA the test makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NatsServer.h"
#include "NatsTransport.h"
#include "TextRecorder.h"
#include "TlsFiles.h"
#include "WireTls.h"

namespace {

using namespace tavrovexac;
using vexa_transport_test::CRecorder;

const GUID kTopic = {0x7A1B2C3Du, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
// Win32 error 1722 (0x6BA), RPC server unavailable, in HRESULT form.
const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);

// The texts, published on one watched topic, arrive whole and in order;
// the transport stays healthy and is closed at the end.
void ExpectCarried(ITransport* pTransport, CRecorder* pRecorder,
                   const std::vector<std::wstring>& sent) {
  ASSERT_EQ(S_OK, pTransport->Watch(kTopic));
  for (const std::wstring& text : sent)
    ASSERT_EQ(S_OK, pTransport->Publish(kTopic, std::make_shared<std::wstring>(text)));
  EXPECT_EQ(sent, pRecorder->WaitFor(sent.size()));
  EXPECT_TRUE(pTransport->IsHealthy());
  pTransport->Close();
}

// The server went away: the health check notices within a few seconds,
// Publish fails; the transport is closed at the end.
void ExpectLossNoticed(ITransport* pTransport) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pTransport->IsHealthy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pTransport->IsHealthy());
  EXPECT_EQ(kDisconnected, pTransport->Publish(kTopic, std::make_shared<std::wstring>(L"lost")));
  pTransport->Close();
}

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
  ExpectCarried(spTransport.get(), &m_recorder,
                {L"first", L"gr\u00FC\u00DFe \u2713 \U0001F600", std::wstring(L"a\0b", 3),
                 std::wstring(70000, L'x')});
}

TEST_F(NatsWire, ALostServerFailsPublishUntilANewConnection) {
  auto spTransport = CreateNatsTransport(&m_recorder);
  ASSERT_EQ(S_OK, spTransport->Open());
  ASSERT_EQ(S_OK, spTransport->Watch(kTopic));
  int nPort = m_server.Port();
  m_server.Stop();
  ExpectLossNoticed(spTransport.get());
  EXPECT_EQ(kDisconnected, spTransport->Open());  // no server yet
  ASSERT_TRUE(m_server.Start(nPort)) << m_server.Error();
  ASSERT_EQ(S_OK, spTransport->Open());
  ASSERT_EQ(S_OK, spTransport->Watch(kTopic));
  ASSERT_EQ(S_OK, spTransport->Publish(kTopic, std::make_shared<std::wstring>(L"back")));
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
    std::string value;
  } cases[] = {{"TAVROVEXAC_URL", "tls://127.0.0.1:4222"},  // TLS without a CA file
               {"TAVROVEXAC_URL", "nats://127.0.0.1:99999"},
               {"TAVROVEXAC_URL", "http://127.0.0.1:4222"},
               {"TAVROVEXAC_TLS_CA", "/nonexistent/ca.pem"},
               {"TAVROVEXAC_CREDS", "/etc/hostname"},
               {"TAVROVEXAC_DURABLE", "1"}};
  for (const Case& c : cases) {
    setenv("TAVROVEXAC_URL", m_server.Url().c_str(), 1);
    setenv(c.pszName, c.value.c_str(), 1);
    auto spTransport = CreateNatsTransport(&m_recorder);
    EXPECT_EQ(E_INVALIDARG, spTransport->Open()) << c.pszName << "=" << c.value;
    unsetenv(c.pszName);
  }
}

// TLS against servers with certificates of the test's own CA: a server
// verified by its CA and host (an address or a name) carries texts, one
// that cannot be verified, or a mismatch of TLS on one side only, fails
// Open with a line saying why.
class NatsWireTls : public NatsWire {
 protected:
  void SetUp() override {
    NatsWire::SetUp();
    char szDir[] = "/tmp/vexa-tls-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szDir));
    m_strDir = szDir;
    ASSERT_TRUE(m_files.Make(m_strDir)) << m_files.Error();
  }
  void TearDown() override {
    NatsWire::TearDown();
    std::error_code ec;
    if (!m_strDir.empty()) std::filesystem::remove_all(m_strDir, ec);
  }
  // A transport opened over TLS on server (of the "server" certificate),
  // or null.
  std::unique_ptr<ITransport> OpenOverTls(const vexa_e2e::CNatsServer& server) {
    std::string strUrl = "tls://127.0.0.1:" + std::to_string(server.Port());
    setenv("TAVROVEXAC_URL", strUrl.c_str(), 1);
    setenv("TAVROVEXAC_TLS_CA", m_files.Path("ca.pem").c_str(), 1);
    auto spTransport = CreateNatsTransport(&m_recorder);
    if (spTransport && spTransport->Open() != S_OK) spTransport.reset();
    return spTransport;
  }

  std::string m_strDir;
  vexa_e2e::CTlsFiles m_files;
};

TEST_F(NatsWireTls, VerifiedServersCarryTextsOthersFailOpenWithWhy) {
  vexa_e2e::CNatsServer trusted, elsewhere;
  ASSERT_TRUE(trusted.Start(0, m_files.ServerArgs("server"))) << trusted.Error();
  ASSERT_TRUE(elsewhere.Start(0, m_files.ServerArgs("elsewhere"))) << elsewhere.Error();
  enum EServer { kTrusted, kElsewhere, kPlain };
  const struct {
    const char* pszName;
    EServer eServer;
    const char* pszUrl;  // scheme and host
    const char* pszCa;   // file of the test, or null
    HRESULT hrOpen;
    const char* pszLine;  // on standard error when Open fails
  } cases[] = {
      {"by address", kTrusted, "tls://127.0.0.1", "ca.pem", S_OK, nullptr},
      {"by name", kTrusted, "tls://localhost", "ca.pem", S_OK, nullptr},
      {"a CA file alone turns TLS on", kTrusted, "nats://127.0.0.1", "ca.pem", S_OK, nullptr},
      {"another CA", kTrusted, "tls://127.0.0.1", "other-ca.pem", kDisconnected,
       "(TLS: the server's certificate is not signed by a CA of "},
      {"a certificate for another address", kElsewhere, "tls://127.0.0.1", "ca.pem", kDisconnected,
       "(TLS: the server's certificate is not for the host 127.0.0.1)"},
      {"a certificate for another name", kElsewhere, "tls://localhost", "ca.pem", kDisconnected,
       "(TLS: the server's certificate is not for the host localhost)"},
      {"a TLS server, no TLS asked", kTrusted, "nats://127.0.0.1", nullptr, kDisconnected,
       "(TLS: the server requires TLS)"},
      {"TLS without a CA file", kTrusted, "tls://127.0.0.1", nullptr, E_INVALIDARG,
       "TLS in this build needs TAVROVEXAC_TLS_CA"},
      {"TLS asked of a plain server", kPlain, "tls://127.0.0.1", "ca.pem", kDisconnected,
       "(TLS: the server does not offer TLS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    int nPort = c.eServer == kTrusted     ? trusted.Port()
                : c.eServer == kElsewhere ? elsewhere.Port()
                                          : m_server.Port();
    std::string strUrl = std::string(c.pszUrl) + ":" + std::to_string(nPort);
    setenv("TAVROVEXAC_URL", strUrl.c_str(), 1);
    if (c.pszCa != nullptr) {
      setenv("TAVROVEXAC_TLS_CA", m_files.Path(c.pszCa).c_str(), 1);
    } else {
      unsetenv("TAVROVEXAC_TLS_CA");
    }
    CRecorder recorder;
    auto spTransport = CreateNatsTransport(&recorder);
    testing::internal::CaptureStderr();
    HRESULT hr = spTransport->Open();
    std::string strErr = testing::internal::GetCapturedStderr();
    ASSERT_EQ(c.hrOpen, hr) << strErr;
    if (hr != S_OK) {
      EXPECT_NE(std::string::npos, strErr.find(c.pszLine)) << strErr;
      EXPECT_EQ(1u, static_cast<size_t>(std::count(strErr.begin(), strErr.end(), '\n'))) << strErr;
      continue;
    }
    // Texts past one TLS record (16 KB) and past the reader's chunk.
    ExpectCarried(spTransport.get(), &recorder,
                  {L"over TLS \u2713", std::wstring(70000, L'y'), std::wstring(300000, L'z')});
  }
}

// The reader learns of a lost server through the TLS session as it does on
// a plain socket.
TEST_F(NatsWireTls, ALostServerTurnsTheTransportUnhealthy) {
  vexa_e2e::CNatsServer trusted;
  ASSERT_TRUE(trusted.Start(0, m_files.ServerArgs("server"))) << trusted.Error();
  auto spTransport = OpenOverTls(trusted);
  ASSERT_TRUE(spTransport);
  ASSERT_EQ(S_OK, spTransport->Watch(kTopic));
  trusted.Stop();
  ExpectLossNoticed(spTransport.get());
}

// A TLS server that stops reading (its process halted): a Publish that
// fills the connection fails within the write's limit of 2000 ms, and while
// one waits, the health check and Close answer at once.
TEST_F(NatsWireTls, AServerThatStopsReadingFailsPublishWithinItsLimitAndHoldsNoCall) {
  typedef std::chrono::steady_clock Clock;
  auto MsSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  for (bool bCloseWhileWaiting : {false, true}) {
    SCOPED_TRACE(bCloseWhileWaiting ? "Close while a Publish waits" : "Publish until it fails");
    vexa_e2e::CNatsServer trusted;
    ASSERT_TRUE(trusted.Start(0, m_files.ServerArgs("server"))) << trusted.Error();
    auto spTransport = OpenOverTls(trusted);
    ASSERT_TRUE(spTransport);
    trusted.Pause(true);
    auto spText = std::make_shared<std::wstring>(1000000, L'x');
    std::mutex mutex;
    Clock::time_point callStart = Clock::now();
    bool bInCall = false;
    int64_t nLastCallMs = 0;
    HRESULT hrLast = S_OK;
    std::thread publisher([&] {
      HRESULT hr = S_OK;
      while (hr == S_OK) {
        auto start = Clock::now();
        {
          std::lock_guard<std::mutex> lock(mutex);
          callStart = start;
          bInCall = true;
        }
        hr = spTransport->Publish(kTopic, spText);
        std::lock_guard<std::mutex> lock(mutex);
        bInCall = false;
        nLastCallMs = MsSince(start);
        hrLast = hr;
      }
    });
    if (bCloseWhileWaiting) {
      // Until one Publish has waited a while: the connection is full.
      auto deadline = Clock::now() + std::chrono::seconds(10);
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if ((bInCall && MsSince(callStart) > 300) || Clock::now() >= deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      auto start = Clock::now();
      EXPECT_TRUE(spTransport->IsHealthy());
      spTransport->Close();
      EXPECT_LT(MsSince(start), 1000);
    }
    publisher.join();
    EXPECT_EQ(kDisconnected, hrLast);
    if (!bCloseWhileWaiting) {
      EXPECT_GE(nLastCallMs, 1900);
      EXPECT_LE(nLastCallMs, 3000);
      EXPECT_FALSE(spTransport->IsHealthy());
    }
    spTransport->Close();
    trusted.Pause(false);
  }
}

// The host of a URL as an IP literal, which the server's certificate must
// name among its addresses, or a name, which it must name among its DNS
// names.
TEST(WireTlsHost, IpLiteralsGiveTheirBytesNamesNone) {
  const std::string z(16, '\0');
  const struct {
    const char* pszHost;
    bool bIp;
    std::string bytes;
  } cases[] = {
      {"127.0.0.1", true, std::string("\x7f\0\0\x01", 4)},
      {"10.9.8.255", true, "\x0a\x09\x08\xff"},
      {"::1", true, z.substr(0, 15) + "\x01"},
      {"::", true, z},
      {"fe80::a:B", true, "\xfe\x80" + z.substr(0, 10) + std::string("\0\x0a\0\x0b", 4)},
      {"1:2:3:4:5:6:7:8", true,
       std::string("\0\x01\0\x02\0\x03\0\x04\0\x05\0\x06\0\x07\0\x08", 16)},
      {"1::", true, std::string("\0\x01", 2) + z.substr(0, 14)},
      {"::ffff:10.9.8.7", true, z.substr(0, 10) + "\xff\xff\x0a\x09\x08\x07"},
      {"localhost", false, ""},
      {"other.example", false, ""},
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"256.1.1.1", false, ""},
      {"1.2.3.4 ", false, ""},
      {"1::2::3", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"1:2:3:4:5:6:7::8", false, ""},
      {"12345::", false, ""},
      {":1", false, ""},
      {"1:", false, ""},
      {"g::1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EXPECT_EQ(c.bIp, wire::ParseIpLiteral(c.pszHost, &bytes)) << c.pszHost;
    if (c.bIp) {
      EXPECT_EQ(c.bytes, bytes) << c.pszHost;
    }
  }
}

}  // namespace
