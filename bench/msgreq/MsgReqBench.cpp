// SyncSend round trips through the exports on the in-process stand-in bus:
// latency p50/p99 and requests per second for 16 B and 1 KiB payloads, with
// 1 and 4 requesting threads (each with its own requester endpoint), one
// responder endpoint whose handler echoes the payload from its callback.
// The module's log lines go to /dev/null; the figures to the original stdout.
//
//   build/<preset>/bin/msgreq_bench [requests per thread, default 5000]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "vexaep/vexaep.h"

namespace {

// A monotonic clock, so a change to the system time cannot distort a measured duration.
typedef std::chrono::steady_clock Clock;

const GUID kService = {0xBE4C0001u, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Replies from inside the delivery callback, handing the request's own bytes straight to Reply.
// pEndPoint must be set before the object is registered with Receive, because the callback uses it
// without a check.
class CEcho : public IReceiveCallback {
 public:
  IVexaMREndPoint* pEndPoint = nullptr;
  void Callback(const GUID&, const unsigned char* pData, uint32_t dwDataLen, void* pReplyCtx,
                void*) override {
    if (pReplyCtx != nullptr) pEndPoint->Reply(0, pData, dwDataLen, pReplyCtx);
  }
};

struct Result {
  double dP50Us = 0;
  double dP99Us = 0;
  double dPerSecond = 0;
  int nFailed = 0;
};

// Creates one requester per thread, runs an unrecorded warm-up and then the measured run, and
// merges the threads' samples. Both nThreads and nRequests must be at least 1: with no samples the
// percentile lookups would index an empty vector.
Result Run(vexa_bench::CBenchModule& module, int nThreads, size_t cbPayload, int nRequests) {
  std::vector<IVexaMREndPoint*> requesters;
  for (int t = 0; t < nThreads; ++t) {
    auto* p = static_cast<IVexaMREndPoint*>(module.CreateObject(L"VexaMREndPoint"));
    p->Initialize();
    requesters.push_back(p);
  }
  // One slot per thread, sized before any thread starts, so the workers write their results
  // without a lock.
  std::vector<std::vector<double>> latencies(nThreads);
  std::vector<int> failed(nThreads, 0);
  const std::vector<unsigned char> payload(cbPayload, 0x5A);
  auto work = [&](int t, int nCount, bool bRecord) {
    for (int i = 0; i < nCount; ++i) {
      VEXAEP_RESULT nReplyRet = 0;
      unsigned char* pReply = nullptr;
      VEXAEP_DWORD dwReplyLen = 0;
      auto start = Clock::now();
      int32_t nRet =
          requesters[t]->SyncSend(kService, payload.data(), static_cast<uint32_t>(payload.size()),
                                  &nReplyRet, &pReply, &dwReplyLen, 10000);
      // Taken before the reply is checked and released, so neither adds to the latency.
      auto end = Clock::now();
      if (nRet == VEXAEP_OK && dwReplyLen == payload.size()) {
        requesters[t]->Release(pReply);
      } else {
        // A reply of the wrong length counts as a failure but still has to be released.
        if (nRet == VEXAEP_OK) requesters[t]->Release(pReply);
        ++failed[t];
      }
      // Failed calls are recorded too, so their durations enter the percentiles and their number
      // enters the requests per second.
      if (bRecord)
        latencies[t].push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  };
  // Warm-up, then the measured run.
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) threads.emplace_back(work, t, 200, false);
    for (auto& th : threads) th.join();
  }
  // Failures during the warm-up are dropped; the reported count covers the measured run alone.
  std::fill(failed.begin(), failed.end(), 0);
  auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) threads.emplace_back(work, t, nRequests, true);
    for (auto& th : threads) th.join();
  }
  double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  Result r;
  for (int t = 0; t < nThreads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    r.nFailed += failed[t];
  }
  std::sort(all.begin(), all.end());
  // The sorted samples are indexed directly: 4 threads with 5000 requests give 20000 samples, so
  // p50 is element 10000 and p99 element 19800.
  r.dP50Us = all[all.size() / 2];
  r.dP99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.dPerSecond = static_cast<double>(all.size()) / dSeconds;
  for (IVexaMREndPoint* p : requesters) {
    p->Uninitialize();
    module.DestroyObject(L"VexaMREndPoint", p);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int nRequests = argc > 1 ? atoi(argv[1]) : 5000;
  // atoi gives 0 for text that is not a number, so such an argument also falls back to the
  // default.
  if (nRequests <= 0) nRequests = 5000;

  // Figures to the original stdout, the module's lines to /dev/null.
  fflush(stdout);
  // The original stdout must be duplicated before dup2 points descriptor 1 at /dev/null, or the
  // figures would be lost with the log lines.
  FILE* out = fdopen(dup(1), "w");
  int fdNull = open("/dev/null", O_WRONLY);
  dup2(fdNull, 1);
  close(fdNull);

  vexa_bench::CBenchInstall install;
  vexa_bench::CBenchModule module;
  // Evaluated left to right, stopping at the first failure: the install has to exist before the
  // module is loaded, and the module loaded before it is initialized.
  if (!install.Create() || !module.Load() || module.InitializeDll(nullptr) != VEXAEP_OK) {
    fprintf(out, "msgreq_bench: could not start the module\n");
    return 1;
  }
  auto* pResponder = static_cast<IVexaMREndPoint*>(module.CreateObject(L"VexaMREndPoint"));
  pResponder->Initialize();
  CEcho echo;
  echo.pEndPoint = pResponder;
  pResponder->Receive(kService, &echo, nullptr);

  fprintf(out, "SyncSend round trip, in-process bus, %d requests per thread, echo reply\n",
          nRequests);
  fprintf(out, "%-8s %-8s %10s %10s %12s %7s\n", "payload", "threads", "p50 us", "p99 us",
          "requests/s", "failed");
  for (size_t cb : {size_t(16), size_t(1024)}) {
    for (int nThreads : {1, 4}) {
      Result r = Run(module, nThreads, cb, nRequests);
      fprintf(out, "%-8zu %-8d %10.1f %10.1f %12.0f %7d\n", cb, nThreads, r.dP50Us, r.dP99Us,
              r.dPerSecond, r.nFailed);
      // Shows each row as soon as its run ends, even when stdout is a pipe or a file.
      fflush(out);
    }
  }

  pResponder->Uninitialize();
  module.DestroyObject(L"VexaMREndPoint", pResponder);
  module.UninitializeDll();
  fclose(out);
  return 0;
}
