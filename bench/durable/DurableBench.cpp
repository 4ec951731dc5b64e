// The cost of durability. On one nats-server with JetStream (its URL the
// first argument; bench/durable/durable.sh starts one):
// - raw JetStream: js_Publish with acknowledgement of 16-byte messages, one
//   at a time (p50 of the acknowledged call, and its rate);
// - the module, core bus and durable bus: publication to subscriber p50 with
//   one message in flight, and the throughput of Publish calls made back to
//   back from one thread until the last has reached the subscriber.
// The raw figures are taken first and their connection is gone before the
// module starts: the NATS client library is one per process, and the
// stand-in takes it down when its last connection closes.
// Prints a Markdown table on standard output; the module's log lines go to
// /dev/null.
#include <fcntl.h>
#include <nats/nats.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "BenchHost.h"

namespace {

typedef std::chrono::steady_clock Clock;

const GUID kTopic = {0x6C1D2E3Fu, 0x4A5B, 0x4C6D, {0x8E, 0x7F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5}};
const char kPayload[] = "0123456789abcdef";  // 16 bytes
const int kWaitMs = 10000;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

struct CFigures {
  double dP50Us = 0, dP99Us = 0, dPerS = 0;
  int nFailed = 0;
};

CFigures RawJetStream(const char* pszUrl, int nCount) {
  CFigures f;
  natsConnection* pConn = nullptr;
  jsCtx* pJs = nullptr;
  if (natsConnection_ConnectTo(&pConn, pszUrl) != NATS_OK ||
      natsConnection_JetStream(&pJs, pConn, nullptr) != NATS_OK) {
    f.nFailed = nCount;
  } else {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* apszSubjects[] = {"rawbench.>"};
    cfg.Name = "RAWBENCH";
    cfg.Subjects = apszSubjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    js_AddStream(nullptr, pJs, &cfg, nullptr, nullptr);
    std::vector<double> lat;
    Clock::time_point tBegin = Clock::now();
    for (int i = 0; i < nCount; ++i) {
      Clock::time_point t0 = Clock::now();
      if (js_Publish(nullptr, pJs, "rawbench.x", kPayload, 16, nullptr, nullptr) != NATS_OK)
        ++f.nFailed;
      lat.push_back(Us(Clock::now() - t0));
    }
    f.dPerS = nCount / (Us(Clock::now() - tBegin) / 1e6);
    f.dP50Us = Percentile(lat, 0.5);
    f.dP99Us = Percentile(lat, 0.99);
    js_DeleteStream(pJs, "RAWBENCH", nullptr, nullptr);
  }
  if (pJs != nullptr) jsCtx_Destroy(pJs);
  if (pConn != nullptr) natsConnection_Destroy(pConn);
  return f;
}

class CCounter : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char*, uint32_t, void*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_n;
    m_cv.notify_all();
  }
  bool WaitFor(long long n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_n >= n; });
  }
  long long Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_n;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long long m_n = 0;
};

// One run of the module in the mode the environment sets; false when it
// could not start.
bool ThroughModule(vexa_bench::CBenchModule& module, int nCount, CFigures* pLatency,
                   CFigures* pRate) {
  if (module.InitializeDll(nullptr) != VEXAEP_OK) return false;
  auto* pPS = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
  CCounter counter;
  bool bOk = pPS != nullptr && pPS->Initialize() == VEXAEP_OK &&
             pPS->Subscribe(kTopic, &counter, nullptr) == VEXAEP_OK;
  const unsigned char* pData = reinterpret_cast<const unsigned char*>(kPayload);
  if (bOk) {
    std::vector<double> lat;
    for (int i = 0; i < nCount; ++i) {
      long long nBefore = counter.Count();
      Clock::time_point t0 = Clock::now();
      if (pPS->Publish(kTopic, pData, 16) != VEXAEP_OK || !counter.WaitFor(nBefore + 1)) {
        ++pLatency->nFailed;
        continue;
      }
      lat.push_back(Us(Clock::now() - t0));
    }
    pLatency->dP50Us = Percentile(lat, 0.5);
    pLatency->dP99Us = Percentile(lat, 0.99);
    long long nBase = counter.Count();
    int nAccepted = 0;
    Clock::time_point tBegin = Clock::now();
    for (int i = 0; i < nCount; ++i) {
      if (pPS->Publish(kTopic, pData, 16) == VEXAEP_OK)
        ++nAccepted;
      else
        ++pRate->nFailed;
    }
    if (!counter.WaitFor(nBase + nAccepted)) pRate->nFailed += nAccepted;
    pRate->dPerS = nAccepted / (Us(Clock::now() - tBegin) / 1e6);
    pPS->Uninitialize();
  }
  if (pPS != nullptr) module.DestroyObject(L"VexaPSEndPoint", pPS);
  module.UninitializeDll();
  return bOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vexa_bench_durable nats://host:port [messages]\n");
    return 1;
  }
  int nCount = argc > 2 ? atoi(argv[2]) : 2000;
  CFigures raw = RawJetStream(argv[1], nCount);

  vexa_bench::CBenchInstall install;
  vexa_bench::CBenchModule module;
  if (!install.Create() || !module.Load()) {
    fprintf(stderr, "vexa_bench_durable: no private install or module\n");
    return 2;
  }
  setenv("TAVROVEXAC_URL", argv[1], 1);
  fflush(stdout);
  int fdOut = dup(1);
  int fdNull = open("/dev/null", O_WRONLY);
  struct CMode {
    const char* pszName;
    const char* pszDurable;
    CFigures latency, rate;
    bool bOk;
  } modes[] = {{"core", "0", {}, {}, false}, {"durable", "1", {}, {}, false}};
  for (CMode& m : modes) {
    setenv("TAVROVEXAC_DURABLE", m.pszDurable, 1);
    dup2(fdNull, 1);  // the module's trace lines
    m.bOk = ThroughModule(module, nCount, &m.latency, &m.rate);
    fflush(stdout);
    dup2(fdOut, 1);
  }
  close(fdNull);
  close(fdOut);

  printf("### Cost of durability (one nats-server with JetStream, file storage, loopback)\n\n");
  printf("%d messages of 16 bytes per row.\n\n", nCount);
  printf("| what | p50 µs | p99 µs | messages/s | failed |\n|---|---|---|---|---|\n");
  printf(
      "| raw JetStream publish with acknowledgement (one at a time) | %.1f | %.1f | %.0f | %d |\n",
      raw.dP50Us, raw.dP99Us, raw.dPerS, raw.nFailed);
  for (const CMode& m : modes) {
    if (!m.bOk) {
      printf("| module, %s bus | not measured (the module did not start) | | | |\n", m.pszName);
      continue;
    }
    printf("| module, %s bus: Publish to subscriber, one in flight | %.1f | %.1f | | %d |\n",
           m.pszName, m.latency.dP50Us, m.latency.dP99Us, m.latency.nFailed);
    printf("| module, %s bus: Publish back to back until delivered | | | %.0f | %d |\n", m.pszName,
           m.rate.dPerS, m.rate.nFailed);
  }
  return 0;
}
