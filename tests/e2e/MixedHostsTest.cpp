// A Linux host and a Windows host (the 32-bit build's vexahost.exe under
// Wine) on one nats-server: publications both ways byte for byte and in
// order, requests, asynchronous requests and one-way messages both ways, a
// server restart both survive, and the same bytes on the wire from either
// build for the same call. Over TLS (a server with a certificate of a CA the
// test makes): publications and requests both ways, and a Windows host that
// cannot verify the server fails its start with a line saying why.
//
// Run by the mingw-i686 suite, which names the Windows build in the
// environment: VEXA_WINE_RUN (cmake/wine-run), VEXA_WINDOWS_BIN (its bin/
// with vexahost.exe), VEXA_WINDOWS_INSTALL (a product folder of that build
// under the checkout, with sentinel/tavrovexac.dll) and
// VEXA_WINDOWS_INSTALL_W (the same folder as Wine sees it).
#include <errno.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "NatsServer.h"
#include "PrivateInstall.h"
#include "TlsFiles.h"

namespace {

using vexa_e2e::CHostProcess;
using vexa_e2e::CNatsServer;
using vexa_e2e::CTlsFiles;

const char kTopic[] = "{3C5D7E90-1A2B-4C3D-8E4F-5A6B7C8D9E01}";
const char kService[] = "{3C5D7E90-1A2B-4C3D-8E4F-5A6B7C8D9E02}";
// Wine starts a program in a second or more; on a loaded machine far more.
const int kStartMs = 60000;
const int kCallMs = 30000;

std::string Env(const char* pszName) {
  const char* psz = getenv(pszName);
  return psz != nullptr ? psz : "";
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The payloads both sides publish, by file name.
struct Payload {
  const char* pszFile;
  std::string bytes;
};

std::vector<Payload> Payloads() {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += std::string(8, '\0');
  std::string big(64 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return {{"text.bin", "plain text between hosts"},
          {"binary.bin", binary},
          {"utf8.bin", "grüße ✓ 😀 ünïcödé"},
          {"big.bin", big}};
}

enum class ESide { kLinux, kWindows };

const char* Name(ESide e) { return e == ESide::kLinux ? "Linux" : "Windows"; }

class MixedHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_install = new vexa_test::CPrivateInstall();
    s_strError = PrepareWindows();
    if (s_strError.empty()) {
      std::string strFolder = Env("VEXA_WINDOWS_INSTALL") + "/tls";
      s_strTlsError = mkdir(strFolder.c_str(), 0700) == 0 || errno == EEXIST
                          ? (s_tls.Make(strFolder) ? "" : s_tls.Error())
                          : "cannot make " + strFolder;
    }
  }
  static void TearDownTestSuite() {
    delete s_install;
    s_install = nullptr;
  }

  // The Windows build's product folder, named in the registry of its Wine
  // prefix, and the payload files in it.
  static std::string PrepareWindows() {
    for (const char* pszVar :
         {"VEXA_WINE_RUN", "VEXA_WINDOWS_BIN", "VEXA_WINDOWS_INSTALL", "VEXA_WINDOWS_INSTALL_W"})
      if (Env(pszVar).empty())
        return std::string(pszVar) + " is not set (the mingw-i686 suite sets it)";
    std::string strFolder = Env("VEXA_WINDOWS_INSTALL");
    std::string strReg = strFolder + "/registry.reg";
    {
      std::ofstream reg(strReg, std::ios::binary);
      std::string strPath = Env("VEXA_WINDOWS_INSTALL_W");
      std::string strEscaped;
      for (char c : strPath) strEscaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      reg << "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
             "Paths\\tavromain.exe]\r\n\"Path\"=\""
          << strEscaped << "\"\r\n";
      if (!reg) return "cannot write " + strReg;
    }
    for (const Payload& p : Payloads()) {
      std::ofstream out(strFolder + "/" + p.pszFile, std::ios::binary);
      out << p.bytes;
      if (!out) return std::string("cannot write ") + p.pszFile;
    }
    CHostProcess regedit;
    regedit.SetLauncher(
        {Env("VEXA_WINE_RUN"), "regedit", "/S", Env("VEXA_WINDOWS_INSTALL_W") + "\\registry.reg"});
    if (!regedit.Start({})) return "cannot run regedit under Wine";
    // The first program of the prefix makes it: far longer than a start.
    int nExit = regedit.WaitExit(3 * kStartMs);
    return nExit == 0 ? "" : "regedit under Wine failed: " + regedit.Output();
  }

  void SetUp() override {
    ASSERT_TRUE(s_install->Ok()) << s_install->Error();
    ASSERT_EQ("", s_strError);
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    m_strUrl = m_server.Url();
  }

  // A host of one side, with its own module log.
  bool Start(CHostProcess& host, ESide eSide, const std::string& strRole,
             std::vector<std::string> args) {
    std::string strLog = eSide == ESide::kLinux
                             ? s_install->Folder() + "/" + strRole + ".log"
                             : Env("VEXA_WINDOWS_INSTALL_W") + "\\" + strRole + ".log";
    args.insert(args.begin(), {"--module-log", strLog});
    if (eSide == ESide::kWindows)
      host.SetLauncher({Env("VEXA_WINE_RUN"), Env("VEXA_WINDOWS_BIN") + "/vexahost.exe"});
    return host.Start(args, BusEnv(eSide, m_strUrl, "ca.pem"));
  }
  // The bus settings of a host of eSide: the server, and with TLS the CA
  // file of the test (pszCa) as that side names it.
  std::vector<std::string> BusEnv(ESide eSide, const std::string& strUrl, const char* pszCa) {
    if (strUrl.compare(0, 6, "tls://") != 0) return {"TAVROVEXAC_URL=" + strUrl};
    std::string strCa = eSide == ESide::kLinux ? s_tls.Path(pszCa)
                                               : Env("VEXA_WINDOWS_INSTALL_W") + "\\tls\\" + pszCa;
    return {"TAVROVEXAC_URL=" + strUrl, "TAVROVEXAC_TLS_CA=" + strCa};
  }
  // The server of the test again, speaking only TLS with the certificate
  // strCert of the test's TLS files; the hosts then connect to strHost.
  void UseTls(const std::string& strCert, const std::string& strHost) {
    ASSERT_EQ("", s_strTlsError);
    m_server.Stop();
    ASSERT_TRUE(m_server.Start(0, s_tls.ServerArgs(strCert))) << m_server.Error();
    m_strUrl = "tls://" + strHost + ":" + std::to_string(m_server.Port());
  }
  void ExpectPublicationsBothWays();
  void ExpectRequestsBothWays();
  // "@file" of a payload as the side's host reads it.
  static std::string File(ESide eSide, const char* pszFile) {
    return eSide == ESide::kLinux ? "@" + Env("VEXA_WINDOWS_INSTALL") + "/" + pszFile
                                  : "@" + Env("VEXA_WINDOWS_INSTALL_W") + "\\" + pszFile;
  }

  static vexa_test::CPrivateInstall* s_install;
  static std::string s_strError;
  static CTlsFiles s_tls;  // in the product folder, which both sides see
  static std::string s_strTlsError;
  CNatsServer m_server;
  std::string m_strUrl;  // the hosts' TAVROVEXAC_URL
};

vexa_test::CPrivateInstall* MixedHosts::s_install = nullptr;
std::string MixedHosts::s_strError;
CTlsFiles MixedHosts::s_tls;
std::string MixedHosts::s_strTlsError;

const ESide kDirections[][2] = {{ESide::kLinux, ESide::kWindows}, {ESide::kWindows, ESide::kLinux}};

void MixedHosts::ExpectPublicationsBothWays() {
  const std::vector<Payload> payloads = Payloads();
  for (const auto& dir : kDirections) {
    SCOPED_TRACE(std::string(Name(dir[0])) + " to " + Name(dir[1]));
    CHostProcess subscriber, publisher;
    ASSERT_TRUE(Start(subscriber, dir[1], "watch",
                      {"--count", "4", "--timeout", "90000", "watch", kTopic}));
    ASSERT_TRUE(subscriber.WaitForLine("subscribed to", kStartMs)) << subscriber.Output();
    std::vector<std::string> args = {"publish-all", kTopic};
    for (const Payload& p : payloads) args.push_back(File(dir[0], p.pszFile));
    ASSERT_TRUE(Start(publisher, dir[0], "publish", args));
    EXPECT_EQ(0, publisher.WaitExit(kStartMs)) << publisher.Output();
    EXPECT_EQ(0, subscriber.WaitExit(kCallMs)) << subscriber.Output();
    std::vector<std::string> got;
    std::string strOut = subscriber.Output();
    size_t n = 0;
    while ((n = strOut.find("payload ", n)) != std::string::npos) {
      size_t nEnd = strOut.find('\n', n);
      std::string strLine = strOut.substr(n, nEnd - n);
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();  // Windows text output
      got.push_back(strLine);
      n = nEnd;
    }
    ASSERT_EQ(payloads.size(), got.size()) << strOut.substr(0, 4000);
    for (size_t i = 0; i < payloads.size(); ++i)
      EXPECT_TRUE(got[i] == "payload " + std::to_string(payloads[i].bytes.size()) + " " +
                                Hex(payloads[i].bytes))
          << payloads[i].pszFile << " arrived as " << got[i].substr(0, 200);
  }
}

TEST_F(MixedHosts, PublicationsArriveWholeAndInOrderBothWays) { ExpectPublicationsBothWays(); }

void MixedHosts::ExpectRequestsBothWays() {
  for (const auto& dir : kDirections) {
    SCOPED_TRACE(std::string(Name(dir[0])) + " asks " + Name(dir[1]));
    CHostProcess server, requester, asker, sender;
    ASSERT_TRUE(
        Start(server, dir[1], "serve", {"--count", "3", "--timeout", "90000", "serve", kService}));
    ASSERT_TRUE(server.WaitForLine("serving", kStartMs)) << server.Output();
    ASSERT_TRUE(
        Start(requester, dir[0], "request", {"--timeout", "20000", "request", kService, "ping"}));
    EXPECT_EQ(0, requester.WaitExit(kStartMs)) << requester.Output();
    EXPECT_EQ(1u, requester.CountLines("reply 0x00000000 10 bytes: echo: ping"))
        << requester.Output();
    ASSERT_TRUE(Start(asker, dir[0], "ask", {"--timeout", "20000", "ask", kService, "ask"}));
    EXPECT_EQ(0, asker.WaitExit(kStartMs)) << asker.Output();
    EXPECT_EQ(1u, asker.CountLines("async reply 0x00000000 9 bytes: echo: ask")) << asker.Output();
    ASSERT_TRUE(Start(sender, dir[0], "send", {"send", kService, "note"}));
    EXPECT_EQ(0, sender.WaitExit(kStartMs)) << sender.Output();
    EXPECT_EQ(0, server.WaitExit(kCallMs)) << server.Output();
    EXPECT_EQ(1u, server.CountLines("request 4 bytes: ping")) << server.Output();
    EXPECT_EQ(1u, server.CountLines("request 3 bytes: ask")) << server.Output();
    EXPECT_EQ(1u, server.CountLines("message 4 bytes: note")) << server.Output();
  }
}

TEST_F(MixedHosts, RequestsRepliesAndMessagesBothWays) { ExpectRequestsBothWays(); }

// Both hosts on tls://, each verifying the server with the test's CA: the
// Linux host through the NATS C client, the Windows host through the wire
// client's own TLS.
TEST_F(MixedHosts, OverTlsPublicationsAndRequestsGoBothWays) {
  UseTls("server", "127.0.0.1");
  if (HasFatalFailure()) return;
  ExpectPublicationsBothWays();
  ExpectRequestsBothWays();
}

// A Windows host that cannot verify the server (another CA, a certificate
// for another address or name) fails its start, and its line says why.
TEST_F(MixedHosts, WindowsHostThatCannotVerifyTheServerFailsTheStart) {
  const struct {
    const char* pszName;
    const char* pszCert;
    const char* pszHost;
    const char* pszCa;
    const char* pszLine;
  } cases[] = {
      {"another CA", "server", "127.0.0.1", "other-ca.pem",
       "(TLS: the server's certificate is not signed by a CA of "},
      {"another address", "elsewhere", "127.0.0.1", "ca.pem",
       "(TLS: the server's certificate is not for the host 127.0.0.1)"},
      {"another name", "elsewhere", "localhost", "ca.pem",
       "(TLS: the server's certificate is not for the host localhost)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    UseTls(c.pszCert, c.pszHost);
    if (HasFatalFailure()) return;
    CHostProcess host;
    host.SetLauncher({Env("VEXA_WINE_RUN"), Env("VEXA_WINDOWS_BIN") + "/vexahost.exe"});
    ASSERT_TRUE(host.Start({"publish", kTopic, "x"}, BusEnv(ESide::kWindows, m_strUrl, c.pszCa)));
    EXPECT_EQ(2, host.WaitExit(kStartMs)) << host.Output();
    EXPECT_EQ(1u, host.CountLines("InitializeDll failed: 0xE0010007")) << host.Output();
    EXPECT_EQ(1u, host.CountLines(c.pszLine)) << host.Output();
  }
}

TEST_F(MixedHosts, BothHostsSurviveAServerRestart) {
  CHostProcess linuxHost, windowsHost;
  const std::vector<std::string> watch = {"--count", "1000",  "--timeout",
                                          "120000",  "watch", kTopic};
  ASSERT_TRUE(Start(linuxHost, ESide::kLinux, "watch-linux", watch));
  ASSERT_TRUE(Start(windowsHost, ESide::kWindows, "watch-windows", watch));
  ASSERT_TRUE(linuxHost.WaitForLine("subscribed to", kStartMs)) << linuxHost.Output();
  ASSERT_TRUE(windowsHost.WaitForLine("subscribed to", kStartMs)) << windowsHost.Output();
  // Publishes from a new host of eSide until both watchers have the text.
  auto Reach = [&](ESide eSide, const std::string& strText) {
    std::string strLine = "payload " + std::to_string(strText.size()) + " " + Hex(strText);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      CHostProcess publisher;
      if (!Start(publisher, eSide, "publish", {"publish-all", kTopic, strText})) return false;
      publisher.WaitExit(kStartMs);
      if (linuxHost.WaitForLine(strLine, 1000) && windowsHost.WaitForLine(strLine, 1000))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(Reach(ESide::kLinux, "before")) << linuxHost.Output() << windowsHost.Output();
  int nPort = m_server.Port();
  m_server.Stop();
  ASSERT_TRUE(m_server.Start(nPort)) << m_server.Error();
  EXPECT_TRUE(Reach(ESide::kLinux, "after from Linux"))
      << linuxHost.Output() << windowsHost.Output();
  EXPECT_TRUE(Reach(ESide::kWindows, "after from Windows"))
      << linuxHost.Output() << windowsHost.Output();
  EXPECT_EQ(0u, linuxHost.CountLines("failed")) << linuxHost.Output();
  EXPECT_EQ(0u, windowsHost.CountLines("failed")) << windowsHost.Output();
}

// What a raw NATS subscriber sees of the same publications from either
// build: the same Base64 text of the payload, whatever the width of the
// host's wide characters.
TEST_F(MixedHosts, BothBuildsPutTheSameBytesOnTheWire) {
  natsConnection* pConn = nullptr;
  natsSubscription* pSub = nullptr;
  ASSERT_EQ(NATS_OK, natsConnection_ConnectTo(&pConn, m_server.Url().c_str()));
  std::string strSubject = std::string("vexa.") + kTopic;
  ASSERT_EQ(NATS_OK, natsConnection_SubscribeSync(&pSub, pConn, strSubject.c_str()));
  ASSERT_EQ(NATS_OK, natsConnection_Flush(pConn));
  std::vector<std::string> wire;
  for (ESide eSide : {ESide::kLinux, ESide::kWindows}) {
    CHostProcess publisher;
    ASSERT_TRUE(Start(publisher, eSide, "publish",
                      {"publish-all", kTopic, File(eSide, "utf8.bin"), File(eSide, "binary.bin")}));
    EXPECT_EQ(0, publisher.WaitExit(kStartMs)) << publisher.Output();
    for (int i = 0; i < 2; ++i) {
      natsMsg* pMsg = nullptr;
      ASSERT_EQ(NATS_OK, natsSubscription_NextMsg(&pMsg, pSub, kCallMs)) << Name(eSide);
      wire.emplace_back(natsMsg_GetData(pMsg), static_cast<size_t>(natsMsg_GetDataLength(pMsg)));
      natsMsg_Destroy(pMsg);
    }
  }
  natsSubscription_Destroy(pSub);
  natsConnection_Destroy(pConn);
  ASSERT_EQ(4u, wire.size());
  // The publication's layout (two little-endian 32-bit words, 1 and the
  // length 28, then the payload's UTF-8 bytes), in Base64.
  EXPECT_EQ("AQAAABwAAABncsO8w59lIOKckyDwn5iAIMO8bsOvY8O2ZMOp", wire[0]);
  EXPECT_EQ(wire[0], wire[2]);
  EXPECT_EQ(wire[1], wire[3]);
}

}  // namespace
