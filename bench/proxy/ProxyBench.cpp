// Publish figures through the bus proxy itself on the in-process stand-in
// bus (a private install: folder, sentinel/tavrovexac.dll, .reg file,
// VEXAEP_REGISTRY), with a 64-byte payload and nobody subscribed:
//   - throughput: 1, 2, 4 and 8 requesting threads publish back to back for a
//     fixed time; Publish calls per second over all threads;
//   - latency: one thread, the duration of each Publish call, p50/p99.
// The module's log lines go to /dev/null; the figures to the original stdout.
//
//   build/<preset>/bin/proxy_bench [seconds per run, default 2]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "bus/VexaEPProxy.h"

namespace {

typedef std::chrono::steady_clock Clock;

const GUID kTopic = {0xB0B00001u, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
const DWORD kPayload = 64;

// Publish calls per second with nThreads requesters for dSeconds; false
// when a call failed.
bool Throughput(CVexaEPProxy& proxy, int nThreads, double dSeconds, double& dPerSecond) {
  std::atomic<bool> bGo{false}, bStop{false}, bFailed{false};
  std::atomic<uint64_t> ullCalls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([&] {
      GenLib::TSharedBytes spData = GenLib::MakeSharedBytes(kPayload);
      uint64_t n = 0;
      while (!bGo.load()) std::this_thread::yield();
      while (!bStop.load()) {
        if (proxy.Publish(kTopic, spData, kPayload) != 0) bFailed = true;
        ++n;
      }
      ullCalls += n;
    });
  }
  Clock::time_point begin = Clock::now();
  bGo = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
  bStop = true;
  for (auto& thread : threads) thread.join();
  double dElapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  dPerSecond = static_cast<double>(ullCalls.load()) / dElapsed;
  return !bFailed.load();
}

// Durations of single Publish calls in microseconds, sorted.
bool Latencies(CVexaEPProxy& proxy, int nCalls, std::vector<double>& vecMicros) {
  GenLib::TSharedBytes spData = GenLib::MakeSharedBytes(kPayload);
  vecMicros.clear();
  for (int i = 0; i < nCalls; ++i) {
    Clock::time_point t0 = Clock::now();
    if (proxy.Publish(kTopic, spData, kPayload) != 0) return false;
    vecMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(vecMicros.begin(), vecMicros.end());
  return true;
}

double Percentile(const std::vector<double>& sorted, double p) {
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  double dSeconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (dSeconds <= 0) dSeconds = 2.0;

  // Figures go to the original stdout; the module's lines to /dev/null.
  fflush(stdout);
  int fdOut = dup(1);
  int fdNull = open("/dev/null", O_WRONLY);
  if (fdOut < 0 || fdNull < 0) return 1;
  FILE* pOut = fdopen(fdOut, "w");
  dup2(fdNull, 1);
  close(fdNull);

  vexa_bench::CBenchInstall install;
  if (!install.Create()) {
    fprintf(pOut, "private install failed\n");
    return 1;
  }
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  if (pProxy == nullptr || pProxy->Initialize() != 0) {
    fprintf(pOut, "proxy start failed\n");
    return 1;
  }

  int nRet = 0;
  fprintf(pOut, "proxy Publish, %u-byte payload, in-process stand-in, %.1f s per run\n", kPayload,
          dSeconds);
  for (int nThreads : {1, 2, 4, 8}) {
    double dPerSecond = 0;
    bool bOk = Throughput(*pProxy, nThreads, dSeconds, dPerSecond);
    fprintf(pOut, "  %d thread%s: %10.0f calls/s%s\n", nThreads, nThreads == 1 ? " " : "s",
            dPerSecond, bOk ? "" : "  (some calls failed)");
    if (!bOk) nRet = 1;
  }
  std::vector<double> vecMicros;
  if (Latencies(*pProxy, 20000, vecMicros)) {
    fprintf(pOut, "  latency, 1 thread, %zu calls: p50 %.1f us, p99 %.1f us\n", vecMicros.size(),
            Percentile(vecMicros, 0.50), Percentile(vecMicros, 0.99));
  } else {
    fprintf(pOut, "  latency run: a call failed\n");
    nRet = 1;
  }
  fflush(pOut);

  pProxy->Uninitialize();
  CVexaEPProxy::DestroyInstance();
  return nRet;
}
