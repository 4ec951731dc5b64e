// The stand-in bus client library's NATS transport as its topics grow,
// through the library's own exports (no module), on one connection to a
// nats-server that this program starts on a free 127.0.0.1 port and stops
// by its pid. Per size N, in a fresh process: N topics, each with one sink
// subscribed; the time to set them up, the threads of the process, resident
// memory per topic, its CPU use over a second with nothing published; then one more Subscribe +
// Unsubscribe (a new topic each time), publish -> delivery of one text on a random live topic (one
// in flight), a HealthCheck, and the release of the library with N subscribed. The ratios compare
// each size with the first. --durable runs the stand-in's durable mode, on a server with JetStream
// and a store folder of its own (removed at the end).
//
//   vexa_bench_nats_scale [--sizes 10,1000,10000,100000] [--quick] [--durable]
// VEXA_BENCH_LIB names another build's lib folder (BenchHost.h).
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "BenchHost.h"
#include "Common.h"
#include "NatsServer.h"
#include "bus/VexacApi.h"

using namespace vexa_bench;

namespace {

struct Api {
  PFN_VEXAC_DLLRELEASE DllRelease;
  PFN_VEXAC_INITIALIZE Initialize;
  PFN_VEXAC_OPENBUS OpenBus;
  PFN_VEXAC_HEALTHCHECK HealthCheck;
  PFN_VEXAC_OPENTOPIC OpenTopic;
  PFN_VEXAC_CLOSETOPIC CloseTopic;
  PFN_VEXAC_CREATESINK CreateSink;
  PFN_VEXAC_SUBSCRIBE Subscribe;
  PFN_VEXAC_UNSUBSCRIBE Unsubscribe;
  PFN_VEXAC_PUBLISH Publish;
};

// What one size measured; dSetupS < 0 when setting up failed.
struct Row {
  double dSetupS = -1;
  double dThreads = 0;
  double dBytesPerTopic = 0;
  double dIdleCpu = 0;                        // % of one core, with nothing published
  double dCycleP50 = 0, dCycleP99 = 0;        // Subscribe + Unsubscribe, µs
  double dDeliveryP50 = 0, dDeliveryP99 = 0;  // publish -> delivery, µs
  double dHealthP50 = 0;                      // µs
  double dReleaseMs = 0;
  double dFailedAt = -1;  // the topic whose Subscribe failed
  double dResult = 0;     // and its result
};

size_t ThreadCount() {
  size_t n = 0;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return 0;
  while (dirent* pEntry = readdir(pDir))
    if (pEntry->d_name[0] != '.') ++n;
  closedir(pDir);
  return n;
}

GUID Topic(uint32_t n) {
  GUID guid = {n, 0x5CA1, 0x4E0B, {0x8A, 0x11, 0, 0, 0, 0, 0, 1}};
  return guid;
}

// The sink the next delivery is awaited on; deliveries elsewhere are counted.
std::atomic<VEXAC_HANDLE> g_hAwaited{0};
std::atomic<uint64_t> g_nArrivedNs{0};

LONG WINAPI OnDelivery(VEXAC_HANDLE hSink, DWORD, DWORD, DWORD, const WCHAR*, DWORD) {
  if (hSink == g_hAwaited.load()) g_nArrivedNs.store(NowNs());
  return 0;
}

bool WaitArrived(uint64_t nDeadlineNs) {
  while (g_nArrivedNs.load() == 0) {
    if (NowNs() > nDeadlineNs) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class TFn>
bool Resolve(void* hLibrary, const char* pszName, TFn* ppfn) {
  *ppfn = reinterpret_cast<TFn>(dlsym(hLibrary, pszName));
  return *ppfn != nullptr;
}

// One size, in the child process.
Row Measure(size_t nTopics, size_t nSamples) {
  Row row;
  std::string strLib = BenchLibDir() + "/tavrovexac.dll";
  void* hLibrary = dlopen(strLib.c_str(), RTLD_NOW | RTLD_LOCAL);
  Api api{};
  if (hLibrary == nullptr || !Resolve(hLibrary, "DllRelease", &api.DllRelease) ||
      !Resolve(hLibrary, "Initialize", &api.Initialize) ||
      !Resolve(hLibrary, "OpenBus", &api.OpenBus) ||
      !Resolve(hLibrary, "HealthCheck", &api.HealthCheck) ||
      !Resolve(hLibrary, "OpenTopic", &api.OpenTopic) ||
      !Resolve(hLibrary, "CloseTopic", &api.CloseTopic) ||
      !Resolve(hLibrary, "CreateSink", &api.CreateSink) ||
      !Resolve(hLibrary, "Subscribe", &api.Subscribe) ||
      !Resolve(hLibrary, "Unsubscribe", &api.Unsubscribe) ||
      !Resolve(hLibrary, "Publish", &api.Publish))
    return row;
  VEXAC_HANDLE hBus = 0;
  if (api.Initialize(0) != S_OK || api.OpenBus(1, &hBus) != S_OK) return row;

  std::vector<VEXAC_HANDLE> vecTopics, vecSinks;
  long nRss0 = ResidentBytes();
  uint64_t t0 = NowNs();
  for (size_t i = 0; i < nTopics; ++i) {
    GUID guid = Topic(static_cast<uint32_t>(i));
    VEXAC_HANDLE hTopic = 0, hSink = 0;
    HRESULT hr = api.OpenTopic(hBus, &guid, &hTopic);
    if (hr == S_OK) hr = api.CreateSink(1, 0x5000, &OnDelivery, nullptr, &hSink);
    if (hr == S_OK) hr = api.Subscribe(hTopic, hSink);
    if (hr != S_OK) {
      row.dFailedAt = static_cast<double>(i);
      row.dResult = static_cast<double>(static_cast<uint32_t>(hr));
      api.DllRelease();
      return row;
    }
    vecTopics.push_back(hTopic);
    vecSinks.push_back(hSink);
  }
  double dSetupS = static_cast<double>(NowNs() - t0) / 1e9;
  row.dThreads = static_cast<double>(ThreadCount());
  row.dBytesPerTopic = static_cast<double>(ResidentBytes() - nRss0) / static_cast<double>(nTopics);
  Usage u0 = Usage::Now();
  uint64_t tIdle = NowNs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  row.dIdleCpu = (Usage::Now() - u0).dCpuUs / (static_cast<double>(NowNs() - tIdle) / 1000.0) * 100;

  // One more subscription and its end, on a topic of its own each time.
  std::vector<double> vecCycle;
  VEXAC_HANDLE hSink = 0;
  api.CreateSink(1, 0x5000, &OnDelivery, nullptr, &hSink);
  for (size_t i = 0; i < nSamples; ++i) {
    GUID guid = Topic(0x80000000u + static_cast<uint32_t>(i));
    VEXAC_HANDLE hTopic = 0;
    api.OpenTopic(hBus, &guid, &hTopic);
    uint64_t s = NowNs();
    HRESULT hr = api.Subscribe(hTopic, hSink);
    api.Unsubscribe(hSink);
    vecCycle.push_back(static_cast<double>(NowNs() - s) / 1000.0);
    api.CloseTopic(hTopic);
    if (hr != S_OK) return row;
  }

  // Publish -> delivery, one in flight, on random live topics.
  std::mt19937 rng(7);
  std::vector<double> vecDelivery;
  const WCHAR wszText[] = L"0123456789abcdef";
  for (size_t i = 0; i < nSamples; ++i) {
    size_t n = rng() % nTopics;
    g_nArrivedNs.store(0);
    g_hAwaited.store(vecSinks[n]);
    DWORD dwId = 0;
    uint64_t s = NowNs();
    if (api.Publish(vecTopics[n], 0, wszText, 16, &dwId) != S_OK || !WaitArrived(s + 5000000000ull))
      return row;
    vecDelivery.push_back(static_cast<double>(g_nArrivedNs.load() - s) / 1000.0);
  }

  std::vector<double> vecHealth;
  for (size_t i = 0; i < nSamples; ++i) {
    DWORD dwState = 0;
    uint64_t s = NowNs();
    api.HealthCheck(hBus, &dwState);
    vecHealth.push_back(static_cast<double>(NowNs() - s) / 1000.0);
  }

  t0 = NowNs();
  api.DllRelease();
  row.dReleaseMs = static_cast<double>(NowNs() - t0) / 1e6;
  row.dSetupS = dSetupS;
  row.dCycleP50 = Percentile(vecCycle, 0.5);
  row.dCycleP99 = Percentile(vecCycle, 0.99);
  row.dDeliveryP50 = Percentile(vecDelivery, 0.5);
  row.dDeliveryP99 = Percentile(vecDelivery, 0.99);
  row.dHealthP50 = Percentile(vecHealth, 0.5);
  return row;
}

// Runs Measure in a fresh process; the row comes back through a pipe.
bool MeasureInChild(size_t nTopics, size_t nSamples, Row* pRow) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    Row row = Measure(nTopics, nSamples);
    ssize_t nWritten = write(fds[1], &row, sizeof row);
    _exit(nWritten == static_cast<ssize_t>(sizeof row) ? 0 : 1);
  }
  close(fds[1]);
  ssize_t nRead = read(fds[0], pRow, sizeof *pRow);
  close(fds[0]);
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
  return nRead == static_cast<ssize_t>(sizeof *pRow);
}

std::vector<size_t> ParseSizes(const char* psz) {
  std::vector<size_t> vec;
  while (*psz != 0) {
    char* pszEnd = nullptr;
    unsigned long long n = strtoull(psz, &pszEnd, 10);
    if (pszEnd == psz || n == 0) return {};
    vec.push_back(static_cast<size_t>(n));
    psz = *pszEnd == ',' ? pszEnd + 1 : pszEnd;
  }
  return vec;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> vecSizes = {10, 1000, 10000, 100000};
  size_t nSamples = 1000;
  bool bDurable = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      nSamples = 200;
    } else if (strcmp(argv[i], "--durable") == 0) {
      bDurable = true;
    } else if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      vecSizes = ParseSizes(argv[++i]);
    } else {
      fprintf(stderr, "usage: vexa_bench_nats_scale [--sizes N,N,...] [--quick] [--durable]\n");
      return 2;
    }
  }
  if (vecSizes.empty()) {
    fprintf(stderr, "vexa_bench_nats_scale: --sizes takes positive numbers, e.g. 10,1000\n");
    return 2;
  }
  std::string strStore;
  std::vector<std::string> vecServerArgs;
  if (bDurable) {
    char szStore[] = "/tmp/vexa-bench-js-XXXXXX";
    if (mkdtemp(szStore) == nullptr) {
      fprintf(stderr, "vexa_bench_nats_scale: no store folder for JetStream\n");
      return 1;
    }
    strStore = szStore;
    vecServerArgs = {"-js", "-sd", strStore};
    setenv("TAVROVEXAC_DURABLE", "1", 1);
  }
  vexa_e2e::CNatsServer server;
  if (!server.Start(0, vecServerArgs)) {
    fprintf(stderr, "vexa_bench_nats_scale: %s\n", server.Error().c_str());
    if (!strStore.empty()) std::filesystem::remove_all(strStore);
    return 1;
  }
  setenv("TAVROVEXAC_URL", server.Url().c_str(), 1);

  printf(
      "\n### The stand-in's NATS transport as its topics grow%s\n\n"
      "One connection, N topics with one sink each, a fresh process per size; %zu samples a "
      "row. Ratios against the first row.\n\n"
      "| topics | set-up s | threads | RSS B/topic | idle CPU %% | sub+unsub p50 µs | p99 | ratio "
      "| "
      "publish->delivery p50 µs | p99 | ratio | HealthCheck p50 µs | release ms |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
      bDurable ? " (durable mode)" : "", nSamples);
  Row first;
  bool bFirst = true;
  int nResult = 0;
  for (size_t nTopics : vecSizes) {
    Row row;
    if (!MeasureInChild(nTopics, nSamples, &row)) {
      printf("| %zu | the measuring process ended early |\n", nTopics);
      nResult = 1;
      continue;
    }
    if (row.dFailedAt >= 0) {
      printf("| %zu | Subscribe of topic %.0f failed with 0x%08X |\n", nTopics, row.dFailedAt,
             static_cast<unsigned>(row.dResult));
      continue;
    }
    if (row.dSetupS < 0) {
      printf("| %zu | a call failed while measuring |\n", nTopics);
      nResult = 1;
      continue;
    }
    if (bFirst) first = row;
    bFirst = false;
    printf(
        "| %zu | %.2f | %.0f | %.0f | %.1f | %.1f | %.1f | %s | %.1f | %.1f | %s | %.2f | %.1f |\n",
        nTopics, row.dSetupS, row.dThreads, row.dBytesPerTopic, row.dIdleCpu, row.dCycleP50,
        row.dCycleP99, Ratio(row.dCycleP50, first.dCycleP50).c_str(), row.dDeliveryP50,
        row.dDeliveryP99, Ratio(row.dDeliveryP50, first.dDeliveryP50).c_str(), row.dHealthP50,
        row.dReleaseMs);
    fflush(stdout);
  }
  server.Stop();
  if (!strStore.empty()) std::filesystem::remove_all(strStore);
  return nResult;
}
