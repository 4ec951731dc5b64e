// vexahost demo: every kind of traffic in one process on the in-process bus,
// with a transcript and a summary. Exits 0 only when everything arrived.
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>

#include "Guid.h"
#include "Host.h"
#include "Stop.h"
#include "genlib/Mutex.h"

namespace {

const GUID kTopic = {0x6f1c2a10, 0x5b7e, 0x4c1d, {0x9a, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const GUID kService = {
    0x0d3e9b42, 0x17aa, 0x4f60, {0x8c, 0x11, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}};
constexpr int kPublications = 5;
constexpr int kOneWay = 2;

// Global rather than a member, so that every Printer shares it and Printer stays a plain aggregate
// that RunDemo can fill with braces.
GenLib::CMutex g_outLock;  // one line at a time on the transcript

// Adds the newline itself, under the same lock as the text, so formats are given without one and
// lines from different threads do not mix.
struct Printer {
  FILE* out;
  template <class... A>
  void Line(const char* fmt, A... args) {
    GenLib::CMutexLock guard(g_outLock);
    fprintf(out, fmt, args...);
    fputc('\n', out);
  }
};

// Copies exactly n bytes, so the data needs no terminating zero and the result stays valid after
// the buffer is released.
std::string Text(const unsigned char* p, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class DemoSubscriber : public ISubscribeCallback {
 public:
  explicit DemoSubscriber(Printer& printer) : m_printer(printer) {}
  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD dwLen, void*) override {
    m_printer.Line("  subscriber  <- \"%s\"", Text(pData, dwLen).c_str());
    // Raised after the line is printed, so PubSubScene does not move on before the last delivery
    // shows in the transcript.
    ++received;
  }
  std::atomic<int> received{0};

 private:
  Printer& m_printer;
};

// Answers requests, so "ping" gets "pong: ping", and counts only one-way messages. Answered
// requests are counted on the requester's side, by nSyncReplies and DemoReplyCallback.
class DemoResponder : public IReceiveCallback {
 public:
  DemoResponder(Printer& printer, IVexaMREndPoint*& pEndpoint)
      : m_printer(printer), m_pEndpoint(pEndpoint) {}
  void Callback(const GUID&, const unsigned char* pData, VEXAEP_DWORD dwLen, void* pReplyCtx,
                void*) override {
    std::string text = Text(pData, dwLen);
    if (pReplyCtx == nullptr) {
      m_printer.Line("  responder   <- one-way \"%s\"", text.c_str());
      ++oneWay;
      return;
    }
    std::string reply = "pong: " + text;
    m_printer.Line("  responder   <- request \"%s\", replies \"%s\"", text.c_str(), reply.c_str());
    m_pEndpoint->Reply(VEXAEP_OK, reinterpret_cast<const unsigned char*>(reply.data()),
                       static_cast<uint32_t>(reply.size()), pReplyCtx);
  }
  std::atomic<int> oneWay{0};

 private:
  Printer& m_printer;
  // A reference to the pointer, not a copy: DemoRun builds the responder while pResponder is still
  // null, and RunDemo fills it in later. A copy would stay null.
  IVexaMREndPoint*& m_pEndpoint;
};

class DemoReplyCallback : public IAsynSendCallback {
 public:
  explicit DemoReplyCallback(Printer& printer) : m_printer(printer) {}
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwLen,
                void*) override {
    m_printer.Line("  requester   <- reply %s \"%s\" (AsynSend callback)", ResultText(nRet).c_str(),
                   Text(pData, dwLen).c_str());
    ++replies;
  }
  std::atomic<int> replies{0};

 private:
  Printer& m_printer;
};

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One run of the demo: its endpoints, what arrived and what failed.
struct DemoRun {
  // The responder refers to this object's own pResponder, so a copied DemoRun would still use the
  // first one's pointer. Pass it by reference, as the scenes do.
  DemoRun(Host& h, Printer& p)
      : host(h), printer(p), subscriber(p), responder(p, pResponder), replyCallback(p) {}

  // Counts and prints a failed call; true when nRet is VEXAEP_OK.
  bool Check(const char* what, int32_t nRet) {
    if (nRet != VEXAEP_OK) {
      printer.Line("  %s failed: %s", what, ResultText(nRet).c_str());
      ++nFailures;
    }
    return nRet == VEXAEP_OK;
  }

  Host& host;
  Printer& printer;
  // Null until RunDemo creates them. DemoRun has no destructor that frees them; RunDemo destroys
  // all four.
  IVexaPSEndPoint* pSubEp = nullptr;
  IVexaPSEndPoint* pPubEp = nullptr;
  IVexaMREndPoint* pResponder = nullptr;
  IVexaMREndPoint* pRequester = nullptr;
  DemoSubscriber subscriber;
  DemoResponder responder;
  DemoReplyCallback replyCallback;
  int nSyncReplies = 0;
  // A plain int is enough here and for nSyncReplies, since only the thread running the scenes
  // changes them. The callbacks' counters are atomic.
  int nFailures = 0;
};

// Publications on one topic, each received by the subscriber.
void PubSubScene(DemoRun& run) {
  Printer& printer = run.printer;
  printer.Line("publish/subscribe on topic %s", FormatGuid(kTopic).c_str());
  // Comes before the first Publish, so that the subscriber is in place for all five publications.
  run.Check("Subscribe", run.pSubEp->Subscribe(kTopic, &run.subscriber, nullptr));
  for (int i = 1; i <= kPublications; ++i) {
    std::string text = "hello #" + std::to_string(i);
    printer.Line("  publisher   -> \"%s\"", text.c_str());
    run.Check("Publish",
              run.pPubEp->Publish(kTopic, Bytes(text), static_cast<uint32_t>(text.size())));
  }
  // The result is not needed, because PrintSummary compares the counters itself.
  WaitForCount(run.subscriber.received, kPublications, run.host.opt.dwTimeoutMs);
}

// A SyncSend, an AsynSend and one-way messages to one service.
void RequestScene(DemoRun& run) {
  Printer& printer = run.printer;
  IVexaMREndPoint* pRequester = run.pRequester;
  printer.Line("requests and messages to service %s", FormatGuid(kService).c_str());
  run.Check("Receive", run.pResponder->Receive(kService, &run.responder, nullptr));
  std::string ping = "ping";
  printer.Line("  requester   -> SyncSend \"%s\"", ping.c_str());
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  // The 4 is the length of "ping" and has to change with the text. Only a successful call has a
  // reply to print, release and count.
  if (run.Check("SyncSend", pRequester->SyncSend(kService, Bytes(ping), 4, &nReplyRet, &pReply,
                                                 &dwReplyLen, run.host.opt.dwTimeoutMs))) {
    printer.Line("  requester   <- reply %s \"%s\" (SyncSend)", ResultText(nReplyRet).c_str(),
                 Text(pReply, dwReplyLen).c_str());
    pRequester->Release(pReply);
    ++run.nSyncReplies;
  }
  std::string asyn = "ping again";
  printer.Line("  requester   -> AsynSend \"%s\"", asyn.c_str());
  // Passing a callback makes this a request that expects a reply. The three-argument sends below
  // have none and are expected to arrive as one-way messages.
  run.Check("AsynSend",
            pRequester->AsynSend(kService, Bytes(asyn), static_cast<uint32_t>(asyn.size()),
                                 &run.replyCallback, nullptr));
  for (int i = 1; i <= kOneWay; ++i) {
    std::string note = "note #" + std::to_string(i);
    printer.Line("  requester   -> one-way \"%s\"", note.c_str());
    run.Check("AsynSend",
              pRequester->AsynSend(kService, Bytes(note), static_cast<uint32_t>(note.size())));
  }
  WaitForCount(run.replyCallback.replies, 1, run.host.opt.dwTimeoutMs);
  WaitForCount(run.responder.oneWay, kOneWay, run.host.opt.dwTimeoutMs);
}

// The summary line; true when everything arrived.
bool PrintSummary(DemoRun& run, std::chrono::steady_clock::duration traffic,
                  std::chrono::steady_clock::duration total) {
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  // One reply from SyncSend and one from the AsynSend callback make the 2 expected below. The
  // counts must be equal, so a sixth delivery of five publications fails the run too.
  int nReplies = run.nSyncReplies + run.replyCallback.replies.load();
  bool bAll = run.nFailures == 0 && run.subscriber.received == kPublications && nReplies == 2 &&
              run.responder.oneWay == kOneWay;
  // bAll is tested first, so a stop signal after everything has arrived still reads "all arrived".
  // "stopped" changes only the wording: the result is false, as for "INCOMPLETE".
  run.printer.Line(
      "summary: %d/%d publications, %d/2 replies, %d/%d one-way messages in %.1f ms "
      "(start to stop %.1f ms): %s",
      run.subscriber.received.load(), kPublications, nReplies, run.responder.oneWay.load(), kOneWay,
      ms(traffic), ms(total),
      bAll                ? "all arrived"
      : StopSignal() != 0 ? "stopped"
                          : "INCOMPLETE");
  return bAll;
}

}  // namespace

int RunDemo(Host& host) {
  Printer printer{host.out};
  // Taken before Start, and read again after Stop, so the total covers both.
  auto start = std::chrono::steady_clock::now();
  int nExit = host.Start();
  if (nExit != kExitOk) return nExit;

  DemoRun run(host, printer);
  run.pSubEp = static_cast<IVexaPSEndPoint*>(host.Create(L"VexaPSEndPoint"));
  run.pPubEp = static_cast<IVexaPSEndPoint*>(host.Create(L"VexaPSEndPoint"));
  run.pResponder = static_cast<IVexaMREndPoint*>(host.Create(L"VexaMREndPoint"));
  run.pRequester = static_cast<IVexaMREndPoint*>(host.Create(L"VexaMREndPoint"));
  // Both times start equal, so the summary shows 0.0 ms of traffic when an endpoint could not be
  // created.
  auto trafficStart = std::chrono::steady_clock::now(), trafficEnd = trafficStart;

  // The scenes use all four pointers without checking them, so one null skips the traffic
  // altogether.
  if (run.pSubEp && run.pPubEp && run.pResponder && run.pRequester) {
    // A failed Initialize is counted but does not end the run; the scenes still follow, and the
    // count alone keeps the summary from saying "all arrived".
    run.Check("publish/subscribe endpoint Initialize", run.pSubEp->Initialize());
    run.Check("publish/subscribe endpoint Initialize", run.pPubEp->Initialize());
    run.Check("message-request endpoint Initialize", run.pResponder->Initialize());
    run.Check("message-request endpoint Initialize", run.pRequester->Initialize());

    trafficStart = std::chrono::steady_clock::now();
    PubSubScene(run);
    RequestScene(run);
    trafficEnd = std::chrono::steady_clock::now();

    run.pSubEp->Uninitialize();
    run.pPubEp->Uninitialize();
    run.pResponder->Uninitialize();
    run.pRequester->Uninitialize();
  } else {
    ++run.nFailures;
  }
  // Reached on both paths, so pointers that Create left null are passed here as well.
  host.Destroy(L"VexaPSEndPoint", run.pSubEp);
  host.Destroy(L"VexaPSEndPoint", run.pPubEp);
  host.Destroy(L"VexaMREndPoint", run.pResponder);
  host.Destroy(L"VexaMREndPoint", run.pRequester);
  host.Stop();

  return PrintSummary(run, trafficEnd - trafficStart, std::chrono::steady_clock::now() - start)
             ? kExitOk
             : kExitIncomplete;
}
