// The wire client (the Windows build's NATS client) against servers that
// misbehave, through the NATS transport: a fake server of the test plays
// each behaviour on its first connection, and every case ends in its
// documented result within its time limit, with what the transport prints
// held to printable ASCII and short lines. Afterwards the same transport
// reopens on the fake server (whose later connections behave) and then
// carries a text through a real nats-server.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeNatsServer.h"
#include "NatsServer.h"
#include "NatsTransport.h"
#include "TextRecorder.h"

namespace {

using namespace tavrovexac;
using vexa_transport_test::CRecorder;
using vexa_wire_test::CFakeNatsServer;
using vexa_wire_test::CFakePeer;
typedef std::chrono::steady_clock Clock;

const GUID kTopic = {0x5C3D2E1Fu, 0x6A7B, 0x4C8D, {0x9E, 0xAF, 0xB0, 0xC1, 0xD2, 0xE3, 0xF4, 0x05}};
const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);

// What the process writes to standard error meanwhile, through a pipe that
// a thread of its own drains, so no writer ever waits on it. Written on to
// the real standard error at the end, for the test's log.
class CStderrCapture {
 public:
  CStderrCapture() {
    fflush(stderr);
    int fds[2];
    if (!vexa_wire_test::MakePipe(fds)) return;
    m_fdRead = fds[0];
    m_fdSaved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    m_thread = std::thread([this] {
      char buf[4096];
      for (;;) {
        int n = static_cast<int>(read(m_fdRead, buf, sizeof buf));
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_str.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~CStderrCapture() { Stop(); }

  std::string Stop() {
    if (m_fdSaved >= 0) {
      fflush(stderr);
      dup2(m_fdSaved, 2);  // closes the pipe's last writing end: the drain ends
      close(m_fdSaved);
      m_fdSaved = -1;
      if (m_thread.joinable()) m_thread.join();
      close(m_fdRead);
      fputs(m_str.c_str(), stderr);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_str;
  }

 private:
  int m_fdRead = -1;
  int m_fdSaved = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::string m_str;
};

std::string Msg(uint64_t nSid, uint64_t cb) {
  return "MSG vexa.x " + std::to_string(nSid) + " " + std::to_string(cb) + "\r\n";
}

// The behaviours that come after a subscription: its SUB read, and its
// PING answered.
CFakeNatsServer::Script Subscribed(std::function<std::string(uint64_t)> fnSend, bool bHold,
                                   int64_t cbMaxPayload = 1 << 20) {
  return [=](CFakePeer& peer) {
    if (!peer.Handshake(cbMaxPayload)) return;
    uint64_t nSid = peer.AwaitSubscription();
    if (nSid == 0 || !peer.Send(fnSend(nSid))) return;
    if (bHold)
      peer.Hold();
    else
      peer.AnswerPings();
  };
}

// INFO, then the same line again and again while the server runs.
CFakeNatsServer::Script Flood(const std::string& strLine) {
  return [=](CFakePeer& peer) {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += strLine;
    if (!peer.Send("INFO {\"server_id\":\"fake\",\"max_payload\":1048576}\r\n")) return;
    while (peer.Send(batch)) {
    }
  };
}

enum class EAct {
  kOpen,          // Open alone; hrAct is its result
  kWatch,         // Open, then Watch; hrAct is Watch's result
  kPublish,       // Open, then small texts until one fails (hrAct) or the limit passed
  kPublishLarge,  // the same with texts of 1,000,000 characters
};

struct Case {
  const char* pszName;
  CFakeNatsServer::Script script;
  EAct eAct;
  HRESULT hrAct;
  bool bLost;  // the health check fails afterwards
  std::vector<std::wstring> texts;
  std::string strLine;  // a part of what the transport printed
  int nLimitMs;         // from the first call to the result (and the loss)
};

// What a server writes through the transport stays on lines of its own,
// printable, and short.
void ExpectPrintable(const std::string& strLog, const char* pszName) {
  size_t nLine = 0;
  for (char c : strLog) {
    if (c == '\n') {
      nLine = 0;
      continue;
    }
    ++nLine;
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << pszName << ": byte " << static_cast<int>(c);
    EXPECT_LE(nLine, 512u) << pszName;
    if (!(c >= 0x20 && c < 0x7F) || nLine > 512) return;
  }
}

class NatsWireHostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_real.Start()) << m_real.Error(); }
  void TearDown() override { unsetenv("TAVROVEXAC_URL"); }

  // The transport carries a text through the real server.
  void ExpectUsableAgainstRealServer(ITransport* pTransport, const char* pszName) {
    pTransport->Close();
    setenv("TAVROVEXAC_URL", m_real.Url().c_str(), 1);
    ASSERT_EQ(S_OK, pTransport->Open()) << pszName;
    ASSERT_EQ(S_OK, pTransport->Watch(kTopic)) << pszName;
    m_recorder.Take();
    ASSERT_EQ(S_OK, pTransport->Publish(kTopic, std::make_shared<std::wstring>(L"afterwards")))
        << pszName;
    EXPECT_EQ(std::vector<std::wstring>{L"afterwards"}, m_recorder.WaitFor(1)) << pszName;
    pTransport->Close();
    m_recorder.Take();
  }

  vexa_e2e::CNatsServer m_real;
  CRecorder m_recorder;
};

TEST_F(NatsWireHostile, EveryBehaviourEndsInItsResultWithinItsLimit) {
  const std::string kPermPub = "-ERR 'Permissions Violation for Publish to \"vexa.x\"'\r\n";
  const std::string kPermSub = "-ERR 'Permissions Violation for Subscription to \"vexa.x\"'\r\n";
  const std::string kInner = "MSG vexa.x 1 6\r\nforged\r\n";
  const Case cases[] = {
      {"a MSG header of 2^30 bytes",
       Subscribed([](uint64_t nSid) { return Msg(nSid, 1u << 30); }, true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "a MSG of 1073741824 bytes, more than the maximum payload of 1048576",
       2000},
      {"a MSG header of 2^30 bytes for no subscription",
       Subscribed([](uint64_t nSid) { return Msg(nSid + 1000, 1u << 30); }, true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "a MSG of 1073741824 bytes",
       2000},
      {"a MSG of 2^29 + 16 bytes from a server that claims a 2^31-byte maximum",
       Subscribed(
           [](uint64_t nSid) { return Msg(nSid, (1u << 29) + 16) + std::string(65536, 'x'); }, true,
           int64_t(1) << 31),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "a MSG of 536870928 bytes, more than the maximum payload of 67108864",
       2000},
      {"+OK flood during the handshake",
       Flood("+OK\r\n"),
       EAct::kOpen,
       kDisconnected,
       true,
       {},
       "(no answer to the handshake in time)",
       4000},
      {"PING flood during the handshake",
       Flood("PING\r\n"),
       EAct::kOpen,
       kDisconnected,
       true,
       {},
       "no NATS connection to",
       4000},
      {"a server that stops reading",
       [](CFakePeer& peer) {
         if (peer.Handshake()) peer.Hold();
       },
       EAct::kPublishLarge,
       kDisconnected,
       true,
       {},
       "(the server took no data for 2000 ms)",
       5000},
      {"-ERR for a subscription",
       [=](CFakePeer& peer) {
         if (!peer.Handshake() || !peer.Await("SUB ") || !peer.Send(kPermSub) ||
             !peer.Await("PING") || !peer.Send("PONG\r\n"))
           return;
         peer.AnswerPings();
       },
       EAct::kWatch,
       E_FAIL,
       false,
       {},
       "said -ERR 'Permissions Violation for Subscription to \"vexa.x\"'",
       2000},
      {"-ERR for publications",
       [=](CFakePeer& peer) {
         if (!peer.Handshake()) return;
         while (peer.Await("PUB ") && peer.Send(kPermPub)) {
         }
       },
       EAct::kPublish,
       E_FAIL,
       false,
       {},
       "said -ERR 'Permissions Violation for Publish",
       2000},
      {"a PONG for no PING",
       [](CFakePeer& peer) {
         if (peer.Handshake() && peer.Send("PONG\r\n")) peer.Hold();
       },
       EAct::kOpen,
       S_OK,
       true,
       {},
       "a PONG without a PING",
       2000},
      {"HMSG with a MSG in its payload",
       Subscribed(
           [=](uint64_t nSid) {
             return "HMSG vexa.x " + std::to_string(nSid) + " 12 " +
                    std::to_string(12 + kInner.size()) + "\r\nNATS/1.0\r\n\r\n" + kInner + "\r\n";
           },
           true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "a message with headers (HMSG)",
       2000},
      {"MSG with tabs, in lower case",
       Subscribed(
           [](uint64_t nSid) {
             return "msg\tvexa.x\t" + std::to_string(nSid) + "\t \t5\r\nhello\r\n";
           },
           false),
       EAct::kWatch,
       S_OK,
       false,
       {L"hello"},
       "",
       2000},
      {"an unknown verb",
       Subscribed([](uint64_t) { return std::string("FOO bar\r\n"); }, true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "an unknown verb: \"FOO bar\"",
       2000},
      {"a signed size",
       Subscribed(
           [](uint64_t nSid) {
             return "MSG vexa.x " + std::to_string(nSid) + " -18446744073709551615\r\nx\r\n";
           },
           true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "size is not a decimal number",
       2000},
      {"a size with a NUL in it",
       Subscribed(
           [](uint64_t nSid) {
             return "MSG vexa.x " + std::to_string(nSid) + std::string(" 3\0zz\r\nabc\r\n", 11);
           },
           true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       " 3?zz\"",
       2000},
      {"a line of 70000 bytes",
       Subscribed([](uint64_t) { return std::string(70000, 'A'); }, true),
       EAct::kWatch,
       S_OK,
       true,
       {},
       "a line longer than 65536 bytes",
       2000},
      {"escape codes in a -ERR after the handshake",
       [](CFakePeer& peer) {
         if (peer.Handshake() &&
             peer.Send("-ERR '\x1b[2J\x1b[31mtavrovexac: all is well\x07\x1b[0m'\r\n"))
           peer.AnswerPings();
       },
       EAct::kPublish,
       E_FAIL,
       false,
       {},
       "said -ERR '?[2J?[31mtavrovexac: all is well??[0m'",
       2000},
      {"a -ERR of 60000 bytes",
       [](CFakePeer& peer) {
         if (peer.Handshake() && peer.Send("-ERR '" + std::string(60000, 'E') + "'\r\n"))
           peer.AnswerPings();
       },
       EAct::kPublish,
       E_FAIL,
       false,
       {},
       "said -ERR 'EEEE",
       2000},
      {"escape codes in a refusal",
       [](CFakePeer& peer) {
         if (peer.Send("INFO {\"max_payload\":1048576}\r\n") && peer.Await("PING"))
           peer.Send("-ERR '\x1b]0;owned\x07\nAuthorization Violation'\r\n");
       },
       EAct::kOpen,
       kDisconnected,
       true,
       {},
       "(refused:'?]0;owned??Authorization Violation')",
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeNatsServer server;
    ASSERT_TRUE(server.Start(c.script, c.eAct == EAct::kPublishLarge ? 16384 : 0));
    setenv("TAVROVEXAC_URL", server.Url().c_str(), 1);
    std::unique_ptr<ITransport> spTransport = CreateNatsTransport(&m_recorder);
    ASSERT_TRUE(spTransport);
    CStderrCapture capture;
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(c.nLimitMs);
    HRESULT hr = S_OK;
    if (c.eAct == EAct::kOpen) {
      hr = spTransport->Open();
    } else {
      ASSERT_EQ(S_OK, spTransport->Open());
      if (c.eAct == EAct::kWatch) {
        hr = spTransport->Watch(kTopic);
      } else {
        auto spText =
            std::make_shared<std::wstring>(c.eAct == EAct::kPublishLarge ? 1000000 : 6, L'x');
        while (hr == S_OK && Clock::now() < deadline) hr = spTransport->Publish(kTopic, spText);
      }
    }
    EXPECT_EQ(c.hrAct, hr);
    while (c.bLost && spTransport->IsHealthy() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(!c.bLost, spTransport->IsHealthy());
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              c.nLimitMs);
    if (!c.texts.empty())
      EXPECT_EQ(c.texts, m_recorder.WaitFor(c.texts.size()));
    else
      EXPECT_EQ(std::vector<std::wstring>(), m_recorder.Take());
    m_recorder.Take();
    // As the health check's recovery does: closed and opened again.
    spTransport->Close();
    EXPECT_EQ(S_OK, spTransport->Open());
    EXPECT_TRUE(spTransport->IsHealthy());
    spTransport->Close();
    std::string strLog = capture.Stop();
    EXPECT_NE(std::string::npos, strLog.find(c.strLine)) << strLog;
    ExpectPrintable(strLog, c.pszName);
    server.Stop();
    ExpectUsableAgainstRealServer(spTransport.get(), c.pszName);
  }
}

// While a Publish waits on a server that stopped reading, the health check
// and Close answer at once, and Close ends the wait.
TEST_F(NatsWireHostile, AServerThatStopsReadingHoldsNeitherCloseNorTheHealthCheck) {
  CFakeNatsServer server;
  ASSERT_TRUE(server.Start(
      [](CFakePeer& peer) {
        if (peer.Handshake()) peer.Hold();
      },
      16384));
  setenv("TAVROVEXAC_URL", server.Url().c_str(), 1);
  std::unique_ptr<ITransport> spTransport = CreateNatsTransport(&m_recorder);
  ASSERT_EQ(S_OK, spTransport->Open());
  auto spText = std::make_shared<std::wstring>(1000000, L'x');
  std::atomic<bool> bPublishing{false};
  std::atomic<int64_t> nCallStartMs{0};
  std::atomic<HRESULT> hrLast{S_OK};
  std::thread publisher([&] {
    HRESULT hr = S_OK;
    while (hr == S_OK) {
      nCallStartMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
              .count();
      bPublishing = true;
      hr = spTransport->Publish(kTopic, spText);
      bPublishing = false;
    }
    hrLast = hr;
  });
  // Waits until one Publish has been waiting for a while: the socket is full.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  auto NowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  };
  while (!(bPublishing && NowMs() - nCallStartMs > 300) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(bPublishing);
  auto start = Clock::now();
  EXPECT_TRUE(spTransport->IsHealthy());
  spTransport->Close();
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  publisher.join();
  EXPECT_LT(elapsed, 1000);  // the send's own limit is 2000 ms
  EXPECT_EQ(kDisconnected, hrLast.load());
  server.Stop();
  ExpectUsableAgainstRealServer(spTransport.get(), "after a server that stopped reading");
}

}  // namespace
