// Publish-to-subscriber figures through the exports on the in-process
// stand-in bus: one publishing endpoint, one subscribing endpoint on another
// topic handle, payloads of 16 B, 1 KiB and 64 KiB.
//   - throughput: one thread publishes back to back; Publish calls per second,
//     delivered messages per second from the first Publish to the last
//     delivery, and the latency of each message (Publish called -> subscriber
//     called) under that load;
//   - latency: one message in flight at a time, p50/p99.
// The module's log lines go to /dev/null; the figures to the original stdout.
//
//   build/<preset>/bin/pubsub_bench [messages per run, default 20000]
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "vexaep/vexaep.h"

namespace {

typedef std::chrono::steady_clock Clock;

const GUID kTopic = {0xB5B50001u, 0x1, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};

// The module loaded on a private install of the stand-in, started.
class CHost : public vexa_bench::CBenchModule {
 public:
  bool Start() { return m_install.Create() && Load() && InitializeDll(nullptr) == VEXAEP_OK; }

 private:
  vexa_bench::CBenchInstall m_install;
};

// Notes when each message (numbered in its first 4 bytes) arrived.
class CTimingSubscriber : public ISubscribeCallback {
 public:
  void Reset(size_t nMessages) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecArrival.assign(nMessages, Clock::time_point());
    m_nReceived = 0;
    m_nBad = 0;
  }
  void Callback(const GUID&, unsigned char* pData, uint32_t dwDataLen, void*) override {
    const Clock::time_point now = Clock::now();
    uint32_t nSeq = 0;
    if (dwDataLen >= 4) std::memcpy(&nSeq, pData, 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nSeq < m_vecArrival.size() && dwDataLen == m_cbExpected) {
      m_vecArrival[nSeq] = now;
    } else {
      ++m_nBad;
    }
    ++m_nReceived;
    m_cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_nReceived >= n; });
  }
  Clock::time_point Arrival(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecArrival[i];
  }
  size_t Bad() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nBad;
  }
  uint32_t m_cbExpected = 0;  // set before a run

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Clock::time_point> m_vecArrival;
  size_t m_nReceived = 0;
  size_t m_nBad = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double dPublishPerSecond = 0;  // Publish calls returned per second
  double dPerSecond = 0, dLoadedP50 = 0, dLoadedP99 = 0, dIdleP50 = 0, dIdleP99 = 0;
  size_t nFailed = 0;
};

Figures Measure(IVexaPSEndPoint* pPublisher, CTimingSubscriber& sub, size_t cbPayload,
                size_t nThroughput, size_t nLatency) {
  Figures f;
  std::vector<unsigned char> payload(cbPayload, 0x5A);
  sub.m_cbExpected = static_cast<uint32_t>(cbPayload);
  auto publish = [&](uint32_t nSeq) {
    std::memcpy(payload.data(), &nSeq, 4);
    if (pPublisher->Publish(kTopic, payload.data(), static_cast<uint32_t>(cbPayload)) != 0)
      ++f.nFailed;
  };

  // Throughput, back to back.
  std::vector<Clock::time_point> sent(nThroughput);
  sub.Reset(nThroughput);
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < nThroughput; ++i) {
    sent[i] = Clock::now();
    publish(static_cast<uint32_t>(i));
  }
  f.dPublishPerSecond = static_cast<double>(nThroughput) /
                        std::chrono::duration<double>(Clock::now() - start).count();
  if (!sub.WaitFor(nThroughput)) ++f.nFailed;
  Clock::time_point last = start;
  std::vector<double> loaded;
  for (size_t i = 0; i < nThroughput; ++i) {
    const Clock::time_point a = sub.Arrival(i);
    if (a == Clock::time_point()) continue;
    last = std::max(last, a);
    loaded.push_back(Us(a - sent[i]));
  }
  f.dPerSecond =
      static_cast<double>(loaded.size()) / std::chrono::duration<double>(last - start).count();
  f.dLoadedP50 = Percentile(loaded, 0.50);
  f.dLoadedP99 = Percentile(loaded, 0.99);

  // Latency, one message in flight.
  std::vector<double> idle;
  sub.Reset(nLatency);
  for (size_t i = 0; i < nLatency; ++i) {
    const Clock::time_point t0 = Clock::now();
    publish(static_cast<uint32_t>(i));
    if (!sub.WaitFor(i + 1)) {
      ++f.nFailed;
      break;
    }
    idle.push_back(Us(sub.Arrival(i) - t0));
  }
  f.dIdleP50 = Percentile(idle, 0.50);
  f.dIdleP99 = Percentile(idle, 0.99);
  f.nFailed += sub.Bad();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long nArg = argc > 1 ? atol(argv[1]) : 20000;
  const size_t nMessages = nArg > 0 ? static_cast<size_t>(nArg) : 20000;

  fflush(stdout);
  FILE* out = fdopen(dup(1), "w");
  int fdNull = open("/dev/null", O_WRONLY);
  dup2(fdNull, 1);
  close(fdNull);

  CHost host;
  if (!host.Start()) {
    fprintf(out, "pubsub_bench: could not start the module\n");
    return 1;
  }
  auto* pPublisher = static_cast<IVexaPSEndPoint*>(host.CreateObject(L"VexaPSEndPoint"));
  auto* pSubscriber = static_cast<IVexaPSEndPoint*>(host.CreateObject(L"VexaPSEndPoint"));
  CTimingSubscriber sub;
  if (pPublisher == nullptr || pSubscriber == nullptr || pPublisher->Initialize() != 0 ||
      pSubscriber->Initialize() != 0 || pSubscriber->Subscribe(kTopic, &sub, nullptr) != 0) {
    fprintf(out, "pubsub_bench: could not create and subscribe the endpoints\n");
    return 1;
  }
  // Warm-up.
  Measure(pPublisher, sub, 16, 1000, 100);

  fprintf(out, "Publish -> subscriber, in-process bus, one publishing thread\n");
  fprintf(out, "%-8s %8s %12s %12s %12s %12s %12s %12s %7s\n", "payload", "messages", "publish/s",
          "delivered/s", "load p50 us", "load p99 us", "idle p50 us", "idle p99 us", "failed");
  struct Run {
    size_t cb;
    size_t n;
  } runs[] = {{16, nMessages}, {1024, nMessages}, {65536, std::max<size_t>(nMessages / 10, 100)}};
  for (const Run& r : runs) {
    const size_t nLatency = std::min<size_t>(r.n / 4, 2000);
    Figures f = Measure(pPublisher, sub, r.cb, r.n, nLatency);
    fprintf(out, "%-8zu %8zu %12.0f %12.0f %12.1f %12.1f %12.1f %12.1f %7zu\n", r.cb, r.n,
            f.dPublishPerSecond, f.dPerSecond, f.dLoadedP50, f.dLoadedP99, f.dIdleP50, f.dIdleP99,
            f.nFailed);
    fflush(out);
  }

  pSubscriber->Uninitialize();
  pPublisher->Uninitialize();
  host.DestroyObject(L"VexaPSEndPoint", pSubscriber);
  host.DestroyObject(L"VexaPSEndPoint", pPublisher);
  host.UninitializeDll();
  fclose(out);
  return 0;
}
