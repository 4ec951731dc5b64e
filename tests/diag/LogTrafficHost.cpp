// A host that drives many threads through the module's exports at once, for
// the test of the log's order (LogTrafficTest_posix.cpp). It starts the module on
// a private install of the stand-in bus, then runs at the same time:
//   - kPublishers threads, each publishing kPublishes times on its own topic
//     (one subscriber endpoint takes every topic), and after every tenth
//     publication asking for the unknown endpoint "NoSuch-<thread>-<i>" (a
//     failure line of its own, through the exports);
//   - kRequesters threads, each sending kRequests SyncSend requests to one
//     responder that replies at once;
//   - two threads that take turns, kTurns times: "HbA-<i>" is logged by one
//     (DestroyObject of that name: trace lines only) before it lets the
//     other log "HbB-<i>", which lets the first go on to "HbA-<i+1>".
// Then it waits for every delivery, gives the endpoints back and stops the
// module. Standard output is whatever the caller made it.
// Exit code: 0 when every call did what it should, 1 otherwise, 2 when the
// module could not be set up.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogTraffic.h"
#include "ModuleLoader.h"
#include "PrivateInstall.h"
#include "RecordingSubscriber.h"

namespace {

using namespace log_traffic;

std::atomic<bool> g_bFailed{false};

void Check(bool b) {
  if (!b) g_bFailed = true;
}

class CEcho : public IReceiveCallback {
 public:
  void VEXAEP_THISCALL Callback(const GUID&, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                                void* pReplyCtx, void*) override {
    if (pReplyCtx != nullptr) m_pResponder->Reply(0, pData, dwDataLen, pReplyCtx);
  }
  IVexaMREndPoint* m_pResponder = nullptr;
};

// The two turn-takers' baton.
class CBaton {
 public:
  void Pass(int nTo) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nTurn = nTo;
    m_cv.notify_all();
  }
  void Await(int nMine) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_nTurn == nMine; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nTurn = 0;
};

}  // namespace

int main() {
  vexa_test::CPrivateInstall install;
  LoadedModule m;
  if (!install.Ok() || !m.Load() || m.InitializeDll(nullptr) != VEXAEP_OK) return 2;

  auto* pSub = static_cast<IVexaPSEndPoint*>(m.CreateObject(L"VexaPSEndPoint"));
  auto* pResponder = static_cast<IVexaMREndPoint*>(m.CreateObject(L"VexaMREndPoint"));
  if (pSub == nullptr || pResponder == nullptr || pSub->Initialize() != VEXAEP_OK ||
      pResponder->Initialize() != VEXAEP_OK)
    return 2;
  vexa_test::CRecordingSubscriber subscriber;
  for (int p = 0; p < kPublishers; ++p)
    if (pSub->Subscribe(PublisherTopic(p), &subscriber, nullptr) != VEXAEP_OK) return 2;
  CEcho echo;
  echo.m_pResponder = pResponder;
  if (pResponder->Receive(kService, &echo, nullptr) != VEXAEP_OK) return 2;

  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p)
    threads.emplace_back([&m, p] {
      auto* pPub = static_cast<IVexaPSEndPoint*>(m.CreateObject(L"VexaPSEndPoint"));
      Check(pPub != nullptr && pPub->Initialize() == VEXAEP_OK);
      if (pPub == nullptr) return;
      const unsigned char payload[16] = {0x5A};
      for (int i = 0; i < kPublishes; ++i) {
        Check(pPub->Publish(PublisherTopic(p), payload, sizeof payload) == VEXAEP_OK);
        if (i % 10 == 0) Check(m.CreateObject(FailureName(p, i).c_str()) == nullptr);
      }
      pPub->Uninitialize();
      m.DestroyObject(L"VexaPSEndPoint", pPub);
    });
  for (int r = 0; r < kRequesters; ++r)
    threads.emplace_back([&m] {
      auto* pReq = static_cast<IVexaMREndPoint*>(m.CreateObject(L"VexaMREndPoint"));
      Check(pReq != nullptr && pReq->Initialize() == VEXAEP_OK);
      if (pReq == nullptr) return;
      const unsigned char request[4] = {'p', 'i', 'n', 'g'};
      for (int i = 0; i < kRequests; ++i) {
        VEXAEP_RESULT nReplyRet = -1;
        unsigned char* pReply = nullptr;
        VEXAEP_DWORD dwReplyLen = 0;
        Check(pReq->SyncSend(kService, request, sizeof request, &nReplyRet, &pReply, &dwReplyLen,
                             30000) == VEXAEP_OK &&
              nReplyRet == 0 && dwReplyLen == sizeof request);
        if (pReply != nullptr) pReq->Release(pReply);
      }
      pReq->Uninitialize();
      m.DestroyObject(L"VexaMREndPoint", pReq);
    });
  CBaton baton;
  for (int side = 0; side < 2; ++side)
    threads.emplace_back([&m, &baton, side] {
      for (int i = 0; i < kTurns; ++i) {
        baton.Await(side);
        m.DestroyObject(TurnName(side, i).c_str(), nullptr);
        baton.Pass(1 - side);
      }
    });
  for (std::thread& t : threads) t.join();

  Check(subscriber.WaitFor(static_cast<size_t>(kPublishers * kPublishes)));
  pSub->Uninitialize();
  pResponder->Uninitialize();
  m.DestroyObject(L"VexaPSEndPoint", pSub);
  m.DestroyObject(L"VexaMREndPoint", pResponder);
  m.UninitializeDll();
  return g_bFailed ? 1 : 0;
}
