/*
 * Starts nats-servers with JetStream for a test and gives it a client to set up and inspect
 * streams. CJsServers picks the ports, gives each CNatsServer its own store under one temporary
 * folder and, with more than one server, routes each to the others. CJsClient owns a connection
 * and the JetStream context made from it; Connect must have succeeded before AddStream, Publish or
 * StreamMessages, which use that context unchecked. PublicationText frames a payload as bus text,
 * and RunJsTool spawns the tool program and collects its exit code and output.
 */
#include "JetStreamServers.h"

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "NatsText.h"
#include "genlib/Base64.h"

namespace vexa_e2e {

namespace {

typedef std::chrono::steady_clock Clock;

extern "C" char** environ;

const char kClusterName[] = "vexa-test";

std::string RouteUrl(int nPort) { return "nats://127.0.0.1:" + std::to_string(nPort); }

}  // namespace

CJsServers::~CJsServers() {
  m_servers.clear();  // each stops its server
  std::error_code ec;
  // The servers are gone by now, so none still writes to the folder. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  if (!m_strDir.empty()) std::filesystem::remove_all(m_strDir, ec);
}

bool CJsServers::Start(int nCount) {
  char szDir[] = "/tmp/vexa-js-XXXXXX";
  if (mkdtemp(szDir) == nullptr) {
    m_strError = "no temporary folder";
    return false;
  }
  m_strDir = szDir;
  // The ports are fixed (a killed server comes back on its own, and the
  // others route to it), so they are picked free before the servers bind
  // them: a concurrent run may take one in between, and that server then
  // ends at once. Then all start again on other ports, with fresh stores.
  for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
    if (nAttempt > 0) {
      // StartOnce appends to both lists, so they must be emptied together: with old entries left,
      // m_clientPorts[i] would name a port of the failed attempt. The servers go before their
      // stores are deleted.
      m_servers.clear();
      m_clientPorts.clear();
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(m_strDir, ec))
        std::filesystem::remove_all(entry.path(), ec);
    }
    if (StartOnce(nCount)) return true;
  }
  return false;
}

bool CJsServers::StartOnce(int nCount) {
  // All ports are picked before the first server starts, because each server's arguments name the
  // cluster ports of the others. A single server gets 0 here, which is never used.
  std::vector<int> clusterPorts;
  for (int i = 0; i < nCount; ++i) {
    m_clientPorts.push_back(CNatsServer::FreePort());
    clusterPorts.push_back(nCount > 1 ? CNatsServer::FreePort() : 0);
  }
  for (int i = 0; i < nCount; ++i) {
    std::string strName = "n" + std::to_string(i + 1);
    std::vector<std::string> args = {"-js", "-sd", m_strDir + "/" + strName, "--server_name",
                                     strName};
    if (nCount > 1) {
      std::string strRoutes;
      // With three servers and i = 1, the routes are the URLs of cluster ports 0 and 2, joined by
      // a comma.
      for (int j = 0; j < nCount; ++j) {
        if (j == i) continue;
        if (!strRoutes.empty()) strRoutes += ",";
        strRoutes += RouteUrl(clusterPorts[static_cast<size_t>(j)]);
      }
      args.insert(args.end(),
                  {"--cluster_name", kClusterName, "--cluster",
                   RouteUrl(clusterPorts[static_cast<size_t>(i)]), "--routes", strRoutes});
    }
    // The server is stored before it is started, so one that fails is still owned here and is
    // cleared by the next attempt or the destructor.
    m_servers.emplace_back(new CNatsServer());
    if (!m_servers.back()->Start(m_clientPorts[static_cast<size_t>(i)], args)) {
      m_strError = m_servers.back()->Error();
      return false;
    }
  }
  return true;
}

// i must be below Count(). m_clientPorts runs parallel to m_servers, so the server returns on the
// port its clients already know.
bool CJsServers::Restart(size_t i) {
  if (m_servers[i]->Start(m_clientPorts[i])) return true;
  m_strError = m_servers[i]->Error();
  return false;
}

std::string CJsServers::Urls() const {
  std::string str;
  for (size_t i = 0; i < m_servers.size(); ++i) str += (i ? "," : "") + Url(i);
  return str;
}

CJsClient::~CJsClient() { Close(); }

// The context goes before the connection it was made from. Nulling both pointers makes a repeated
// call harmless, which Connect and the destructor rely on.
void CJsClient::Close() {
  if (m_pJs != nullptr) jsCtx_Destroy(m_pJs);
  m_pJs = nullptr;
  if (m_pConn != nullptr) natsConnection_Destroy(m_pConn);
  m_pConn = nullptr;
}

bool CJsClient::Connect(const std::string& strUrls, int nTimeoutMs) {
  Close();
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  natsStatus s = NATS_OK;
  // At least one attempt is made, even with a time-out of 0. The deadline is checked only between
  // attempts, so the last one may run past it.
  do {
    natsOptions* pOpts = nullptr;
    s = natsOptions_Create(&pOpts);
    std::vector<std::string> urls = tavrovexac::SplitServers(strUrls);
    std::vector<const char*> ptrs;
    // The pointers borrow from urls, which has to outlive the SetServers call.
    for (const std::string& strUrl : urls) ptrs.push_back(strUrl.c_str());
    if (s == NATS_OK) s = natsOptions_SetServers(pOpts, ptrs.data(), static_cast<int>(ptrs.size()));
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(pOpts, false);
    if (s == NATS_OK) s = natsOptions_SetTimeout(pOpts, 1000);
    if (s == NATS_OK) s = natsConnection_Connect(&m_pConn, pOpts);
    // The connection works on its own copy of the options, so they are released after every
    // attempt, successful or not.
    natsOptions_Destroy(pOpts);
    if (s == NATS_OK) s = natsConnection_JetStream(&m_pJs, m_pConn, nullptr);
    if (s == NATS_OK) return true;
    // The connection may stand while its context failed; without this the next attempt would
    // overwrite the pointer and leak it.
    Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server is starting
  } while (Clock::now() < deadline);
  m_strError = std::string("no connection to ") + strUrls + ": " + natsStatus_GetText(s);
  return false;
}

bool CJsClient::AddStream(const std::string& strName, int nReplicas, int64_t llMaxMsgs,
                          bool bDiscardNew, const std::string& strSubjects, int nTimeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  // The configuration only borrows these strings, which stay alive through all the retries.
  // strSubjects is passed as one subject, not split.
  const char* apszSubjects[] = {strSubjects.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = strName.c_str();
  cfg.Subjects = apszSubjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = nReplicas;
  // JetStream takes -1 as no limit, so 0 and negative values both mean unlimited.
  cfg.MaxMsgs = llMaxMsgs > 0 ? llMaxMsgs : -1;
  cfg.Discard = bDiscardNew ? js_DiscardNew : js_DiscardOld;
  natsStatus s;
  jsErrCode err = static_cast<jsErrCode>(0);
  do {
    // Any failure is retried, not just a missing leader, so a configuration the server rejects
    // uses up the whole time-out before the error is reported.
    s = js_AddStream(nullptr, m_pJs, &cfg, nullptr, &err);
    if (s == NATS_OK) return true;
    // A cluster answers only once it has chosen its leader.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  m_strError = std::string("stream ") + strName + ": " + natsStatus_GetText(s) + ", error " +
               std::to_string(static_cast<int>(err));
  return false;
}

bool CJsClient::Publish(const std::string& strSubject, const std::string& strData) {
  return js_Publish(nullptr, m_pJs, strSubject.c_str(), strData.data(),
                    static_cast<int>(strData.size()), nullptr, nullptr) == NATS_OK;
}

// An empty stream gives 0, so only a negative result means failure.
int64_t CJsClient::StreamMessages(const std::string& strName) {
  jsStreamInfo* pInfo = nullptr;
  if (js_GetStreamInfo(&pInfo, m_pJs, strName.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  int64_t ll = static_cast<int64_t>(pInfo->State.Msgs);
  jsStreamInfo_Destroy(pInfo);
  return ll;
}

// Puts an 8-byte header before the payload: the type, then the length, each as a little-endian
// 32-bit word. For "abc" the frame is 01 00 00 00 03 00 00 00 61 62 63, which encodes to
// "AQAAAAMAAABhYmM=".
std::string PublicationText(const std::string& strPayload) {
  std::vector<BYTE> frame(8 + strPayload.size(), 0);
  uint32_t dwLen = static_cast<uint32_t>(strPayload.size());
  frame[0] = 1;  // type 1, little-endian
  // Lowest byte first: a length of 300 (0x12C) fills bytes 4 to 7 with 2C 01 00 00.
  for (int i = 0; i < 4; ++i)
    frame[4 + static_cast<size_t>(i)] = static_cast<BYTE>(dwLen >> (8 * i));
  memcpy(frame.data() + 8, strPayload.data(), strPayload.size());
  std::wstring wstrText;
  // An empty result can only mean failure, as even an empty payload has its 8 header bytes to
  // encode.
  if (GenLib::Base64EncodeW(frame.data(), static_cast<DWORD>(frame.size()), wstrText) != 0)
    return "";
  return std::string(wstrText.begin(), wstrText.end());  // Base64 is ASCII
}

std::string TopicSubject(const GUID& topic) { return tavrovexac::SubjectOf(topic); }

int RunJsTool(const std::vector<std::string>& args, std::string* pstrOut) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<const char*> argv = {VEXA_JS_TOOL};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  int nErr = posix_spawn(&pid, VEXA_JS_TOOL, &actions, nullptr,
                         const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child may hold a write end now, or the loop below would never reach the end of the
  // output.
  close(fds[1]);
  std::string strOut;
  char buf[256];
  ssize_t n;
  // The pipe is drained before waitpid: a child blocked on a full pipe would never exit. After a
  // failed spawn there is nothing to read or reap.
  while (nErr == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
    strOut.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (nErr != 0) return -1;
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus)) return -1;
  // The output is handed over for any exit code, but *pstrOut stays untouched when the result is
  // -1.
  if (pstrOut != nullptr) *pstrOut = strOut;
  return WEXITSTATUS(nStatus);
}

}  // namespace vexa_e2e
