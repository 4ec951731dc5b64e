// The single-role commands: each plays one part of a conversation, so that
// several vexahost processes can talk over a bus shared between processes.
#include <atomic>
#include <chrono>
#include <string>

#include "Guid.h"
#include "Host.h"
#include "Stop.h"
#include "genlib/Mutex.h"

namespace {

// Borrows the string's own buffer, so the pointer holds only while s is alive and unchanged. The
// Run functions keep their payload outside the body for this reason.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
uint32_t Length(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Parses the GUID argument and, when bWithPayload, the payload argument.
int ParseTarget(Host& host, bool bWithPayload, GUID* pGuid, std::string* pstrPayload) {
  // The count must match exactly: a surplus argument is refused like a missing one. A GUID plus a
  // payload given to serve makes 2 against 1 and ends in kExitUsage.
  size_t nNeed = bWithPayload ? 2 : 1;
  if (host.opt.args.size() != nNeed) {
    fprintf(host.out, "vexahost %s: expected %s\n", host.opt.strCommand.c_str(),
            bWithPayload ? "<GUID> <payload|@file>" : "<GUID>");
    return kExitUsage;
  }
  if (!ParseGuid(host.opt.args[0], pGuid)) {
    fprintf(host.out, "vexahost: bad GUID text \"%s\"\n", host.opt.args[0].c_str());
    return kExitUsage;
  }
  // pstrPayload is touched only when bWithPayload is true, which lets RunSubscribe and RunServe
  // pass null for it.
  if (bWithPayload && !ReadPayload(host.opt.args[1], pstrPayload)) {
    fprintf(host.out, "vexahost: cannot read %s\n", host.opt.args[1].c_str());
    return kExitUsage;
  }
  return kExitOk;
}

// Creates and initialises an endpoint of the given kind; null on failure.
template <class I>
I* OpenEndpoint(Host& host, const wchar_t* pwszName) {
  I* p = static_cast<I*>(host.Create(pwszName));
  if (p == nullptr) return nullptr;
  int32_t nRet = p->Initialize();
  if (nRet != VEXAEP_OK) {
    fprintf(host.out, "vexahost: endpoint Initialize failed: %s\n", ResultText(nRet).c_str());
    // The caller gets only null and could not free the object, so it is destroyed here, without
    // Uninitialize because it never initialised.
    host.Destroy(pwszName, p);
    return nullptr;
  }
  return p;
}

template <class I>
void CloseEndpoint(Host& host, const wchar_t* pwszName, I* p) {
  // WithEndpoint comes here even when OpenEndpoint returned null.
  if (p == nullptr) return;
  p->Uninitialize();
  host.Destroy(pwszName, p);
}

// Prints and counts deliveries for RunSubscribe. The count goes up after the print, so a waiter
// that sees the last one knows its line has been written.
class PrintingSubscriber : public ISubscribeCallback {
 public:
  explicit PrintingSubscriber(FILE* out) : m_out(out) {}
  void Callback(const GUID& topic, unsigned char* pData, VEXAEP_DWORD dwLen, void*) override {
    GenLib::CMutexLock guard(m_lock);
    // The precision limits the read to dwLen bytes, so the payload needs no terminating zero;
    // printing ends early at a zero byte inside it.
    fprintf(m_out, "received %u bytes on %s: %.*s\n", static_cast<unsigned>(dwLen),
            FormatGuid(topic).c_str(), static_cast<int>(dwLen),
            reinterpret_cast<const char*>(pData));
    ++received;
  }
  std::atomic<int> received{0};

 private:
  GenLib::CMutex m_lock;
  FILE* m_out GUARDED_BY(m_lock);
};

// Prints what arrives and answers only when there is a reply context: "hi" comes back as the 8
// bytes "echo: hi". A null context marks a one-way message, which is just counted.
class EchoResponder : public IReceiveCallback {
 public:
  EchoResponder(FILE* out, IVexaMREndPoint* pEndpoint) : m_out(out), m_pEndpoint(pEndpoint) {}
  void Callback(const GUID&, const unsigned char* pData, VEXAEP_DWORD dwLen, void* pReplyCtx,
                void*) override {
    std::string text(reinterpret_cast<const char*>(pData), dwLen);
    {
      // The inner block releases the lock before Reply, so the endpoint is never called with it
      // held.
      GenLib::CMutexLock guard(m_lock);
      fprintf(m_out, "%s %u bytes: %s\n", pReplyCtx ? "request" : "message",
              static_cast<unsigned>(dwLen), text.c_str());
    }
    if (pReplyCtx != nullptr) {
      std::string reply = "echo: " + text;
      m_pEndpoint->Reply(VEXAEP_OK, Bytes(reply), Length(reply), pReplyCtx);
    }
    // Counted after Reply has returned; otherwise RunServe could reach Unreceive and close the
    // endpoint while the last answer was still being sent.
    ++handled;
  }
  std::atomic<int> handled{0};

 private:
  GenLib::CMutex m_lock;
  FILE* m_out GUARDED_BY(m_lock);
  IVexaMREndPoint* m_pEndpoint;
};

// Runs body with a started module and an open endpoint of kind I.
template <class I, class Body>
int WithEndpoint(Host& host, const wchar_t* pwszName, Body body) {
  // Stop below runs on every path, even after a failed Start. The endpoint is closed before it,
  // and body never sees a null pointer.
  int nExit = host.Start();
  if (nExit == kExitOk) {
    I* p = OpenEndpoint<I>(host, pwszName);
    nExit = p != nullptr ? body(p) : kExitModule;
    CloseEndpoint(host, pwszName, p);
  }
  host.Stop();
  return nExit;
}

// Makes --count calls at --rate; stops at the first failure.
template <class Call>
int Repeat(Host& host, const char* pszWhat, const char* pszDone, Call call) {
  auto start = std::chrono::steady_clock::now();
  int nDone = 0;
  for (; nDone < host.opt.nCount && StopSignal() == 0; ++nDone) {
    Pace(host.opt.dRate, nDone, start);
    // A stop signal may come while Pace holds the loop back; without this second look one more
    // call would be made.
    if (StopSignal() != 0) break;
    int32_t nRet = call();
    if (nRet != VEXAEP_OK) {
      // nDone counts finished calls from zero, so a failure with nDone at 2 is reported as call 3.
      fprintf(host.out, "%s %d failed: %s\n", pszWhat, nDone + 1, ResultText(nRet).c_str());
      return static_cast<int>(kExitCall);
    }
  }
  // When ReportStop returns true, the usual total line is left out. Being stopped is no failure:
  // the exit code is kExitOk either way.
  if (ReportStop(host, pszDone, nDone, host.opt.nCount)) return static_cast<int>(kExitOk);
  fprintf(host.out, "%s %d\n", pszDone, host.opt.nCount);
  return static_cast<int>(kExitOk);
}

}  // namespace

int RunPublish(Host& host) {
  GUID topic;
  std::string payload;
  // Arguments are checked before WithEndpoint, so a usage error returns without starting the
  // module.
  int nExit = ParseTarget(host, true, &topic, &payload);
  if (nExit != kExitOk) return nExit;
  return WithEndpoint<IVexaPSEndPoint>(host, L"VexaPSEndPoint", [&](IVexaPSEndPoint* p) {
    return Repeat(host, "publish", "published",
                  [&] { return p->Publish(topic, Bytes(payload), Length(payload)); });
  });
}

int RunSubscribe(Host& host) {
  GUID topic;
  int nExit = ParseTarget(host, false, &topic, nullptr);
  if (nExit != kExitOk) return nExit;
  // Declared outside the body so that it outlives the endpoint holding its address, which
  // WithEndpoint closes after the body returns.
  PrintingSubscriber subscriber(host.out);
  return WithEndpoint<IVexaPSEndPoint>(host, L"VexaPSEndPoint", [&](IVexaPSEndPoint* p) {
    int32_t nRet = p->Subscribe(topic, &subscriber, nullptr);
    if (nRet != VEXAEP_OK) {
      fprintf(host.out, "subscribe failed: %s\n", ResultText(nRet).c_str());
      return static_cast<int>(kExitCall);
    }
    fprintf(host.out, "subscribed to %s\n", FormatGuid(topic).c_str());
    bool bAll = WaitForCount(subscriber.received, host.opt.nCount, host.opt.dwTimeoutMs);
    p->Unsubscribe(topic);
    ReportStop(host, "received", subscriber.received.load(), host.opt.nCount);
    return static_cast<int>(bAll ? kExitOk : kExitIncomplete);
  });
}

int RunSend(Host& host) {
  GUID id;
  std::string payload;
  int nExit = ParseTarget(host, true, &id, &payload);
  if (nExit != kExitOk) return nExit;
  return WithEndpoint<IVexaMREndPoint>(host, L"VexaMREndPoint", [&](IVexaMREndPoint* p) {
    return Repeat(host, "send", "sent",
                  [&] { return p->AsynSend(id, Bytes(payload), Length(payload)); });
  });
}

int RunServe(Host& host) {
  GUID id;
  int nExit = ParseTarget(host, false, &id, nullptr);
  if (nExit != kExitOk) return nExit;
  return WithEndpoint<IVexaMREndPoint>(host, L"VexaMREndPoint", [&](IVexaMREndPoint* p) {
    // Needs the open endpoint for its replies, so it can only be built inside the body. It is gone
    // before CloseEndpoint runs, which is why Unreceive has to come first.
    EchoResponder responder(host.out, p);
    int32_t nRet = p->Receive(id, &responder, nullptr);
    if (nRet != VEXAEP_OK) {
      fprintf(host.out, "receive failed: %s\n", ResultText(nRet).c_str());
      return static_cast<int>(kExitCall);
    }
    fprintf(host.out, "serving %s\n", FormatGuid(id).c_str());
    bool bAll = WaitForCount(responder.handled, host.opt.nCount, host.opt.dwTimeoutMs);
    p->Unreceive(id);
    ReportStop(host, "handled", responder.handled.load(), host.opt.nCount);
    return static_cast<int>(bAll ? kExitOk : kExitIncomplete);
  });
}

int RunRequest(Host& host) {
  GUID id;
  std::string payload;
  int nExit = ParseTarget(host, true, &id, &payload);
  if (nExit != kExitOk) return nExit;
  return WithEndpoint<IVexaMREndPoint>(host, L"VexaMREndPoint", [&](IVexaMREndPoint* p) {
    // Has its own loop instead of Repeat because each reply must be printed and released before
    // the next request.
    auto start = std::chrono::steady_clock::now();
    int i = 0;
    for (; i < host.opt.nCount && StopSignal() == 0; ++i) {
      Pace(host.opt.dRate, i, start);
      if (StopSignal() != 0) break;
      VEXAEP_RESULT nReplyRet = 0;
      unsigned char* pReply = nullptr;
      VEXAEP_DWORD dwReplyLen = 0;
      int32_t nRet = p->SyncSend(id, Bytes(payload), Length(payload), &nReplyRet, &pReply,
                                 &dwReplyLen, host.opt.dwTimeoutMs);
      if (nRet != VEXAEP_OK) {
        fprintf(host.out, "request %d failed: %s\n", i + 1, ResultText(nRet).c_str());
        return static_cast<int>(kExitCall);
      }
      // Two results are in play: nRet tells whether the exchange worked, nReplyRet is what came
      // with the reply. An error in nReplyRet is printed and the loop goes on.
      fprintf(host.out, "reply %s %u bytes: %.*s\n", ResultText(nReplyRet).c_str(),
              static_cast<unsigned>(dwReplyLen), static_cast<int>(dwReplyLen),
              reinterpret_cast<const char*>(pReply));
      // The buffer came from this endpoint's SyncSend and goes back to it once printed.
      p->Release(pReply);
    }
    ReportStop(host, "replies", i, host.opt.nCount);
    return static_cast<int>(kExitOk);
  });
}
