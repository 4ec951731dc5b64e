// The module measured through its exports, as a host uses it, on the bus
// the stand-in library is set up for (in-process by default, NATS when
// TAVROVEXAC_URL is set). Prints Markdown sections on standard output; the
// module's own lines go to /dev/null.
//
//   vexa_bench_module [--transport NAME] [--floor FILE] [--nats FILE]
//                     [--scale-max N] [--quick] SECTION...
//   SECTION: pubsub latency sync scale bytes memory
//            (ping, syncping: 1,000 messages or requests, for profiles;
//             flood: 4 publishing threads, 16 B, one topic, 40,000
//             messages, one table row, for profiles;
//             pubsub16: the 16-B one-topic rows of pubsub only)
//   vexa_bench_module responder   (echo responder for another process's
//                                  SyncSend; ends when its stdin closes)
//   vexa_bench_module stop [MS]   (starts the module, waits MS ms (1,000),
//                                  prints the milliseconds its
//                                  UninitializeDll took)
//   scale: live subscriptions up to --scale-max (1,000,000; 10,000 with
//          --quick), registrations and endpoints up to a tenth of it, and
//          the stop of an idle module
//
// Every message carries (publisher, sequence, send time) in its first 16
// bytes; every subscriber checks size, count and per-publisher order, and
// the tables print what was lost or out of order.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Common.h"
#include "Host.h"

using namespace vexa_bench;

namespace {

// The IDs the sections share. Their first field starts with 0xB, that of NumberedTopic with 0xC,
// so the two sets cannot meet.
const GUID kTopicOne = {0xB0000001u, 0x1, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};
const GUID kTopicFan = {0xB0000002u, 0x1, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};
const GUID kService = {0xB0000003u, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kNobody = {0xB0000004u, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
// Size of each subscriber's sequence table and upper limit of the publisher number in a message; a
// run may not use more publishing threads than this.
constexpr size_t kMaxPublishers = 8;
constexpr size_t kFan = 8;

// Callers keep to separate ranges: ballast from 0, single extras at 2,000,000 to 2,000,002, churn
// at 3,000,000 to 3,000,063, registrations from 4,000,000 and the lone thread's topics from
// 5,000,000. With the default maximum the ballast ends at 999,999, so the ranges do not overlap; a
// much larger one would run into the extras.
GUID NumberedTopic(uint32_t n) {
  GUID g = {0xC0000000u + n, 0x3, 0x4, {1, 1, 2, 3, 5, 8, 13, 21}};
  return g;
}

FILE* g_out = nullptr;
// Points at the CHost local to main or RunResponder, which has to outlive every endpoint made
// through it.
CHost* g_pHost = nullptr;

// Deliveries across all subscribers, for waiting. A subscriber wakes the
// waiter only when the count reaches what it waits for, so the callbacks
// stay cheap (a host's own callback work is not what is measured).
std::mutex g_mutexProgress;
std::condition_variable g_cvProgress;
// Runs do not reset this count. A run notes the count at its start and waits for that plus what it
// expects: from 200, a run of 4,000 deliveries waits for 4,200.
std::atomic<size_t> g_nDelivered{0};
std::atomic<size_t> g_nTarget{0};

void CountDelivery() {
  size_t n = g_nDelivered.fetch_add(1) + 1;
  if (n >= g_nTarget.load()) {
    // Taking the mutex before notifying closes the gap between the waiter's test of the count and
    // its going to sleep; a notification in that gap would be missed.
    std::lock_guard<std::mutex> lock(g_mutexProgress);
    g_cvProgress.notify_all();
  }
}

// Waits until the total reaches nTarget or nothing arrives for 5 s.
bool WaitDelivered(size_t nTarget) {
  std::unique_lock<std::mutex> lock(g_mutexProgress);
  // Set while the mutex is held and before the count is tested, so a delivery either is seen by
  // the test or finds the new target.
  g_nTarget = nTarget;
  size_t nLast = g_nDelivered;
  auto idleSince = Clock::now();
  while (g_nDelivered < nTarget) {
    // The 50-ms limit lets the loop look at the clock even when no subscriber notifies it, as
    // happens when messages are lost.
    g_cvProgress.wait_for(lock, std::chrono::milliseconds(50));
    // Any progress restarts the 5 seconds, so a slow run is not cut short; it takes silence to end
    // the wait.
    if (g_nDelivered != nLast) {
      nLast = g_nDelivered;
      idleSince = Clock::now();
    } else if (Clock::now() - idleSince > std::chrono::seconds(5)) {
      return false;
    }
  }
  return true;
}
size_t Delivered() { return g_nDelivered.load(); }

// The buffer must hold at least 16 bytes. Copying with memcpy puts no demand on its alignment, and
// CSub::Callback reads the fields back at the same offsets.
void FillHeader(unsigned char* p, uint32_t nPublisher, uint32_t nSeq) {
  uint64_t t = NowNs();
  memcpy(p, &nPublisher, 4);
  memcpy(p + 4, &nSeq, 4);
  memcpy(p + 8, &t, 8);
}

// Checks every delivery and keeps its latency.
class CSub : public ISubscribeCallback {
 public:
  // Needed before each run, because publishers number their messages from 0 again and the payload
  // size may differ. A leftover expected number would count the first message of the new run as
  // out of order.
  void Reset(uint32_t cbExpected) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cbExpected = cbExpected;
    m_vecNext.assign(kMaxPublishers, 0);
    m_vecLatUs.clear();
    m_nBad = m_nOrder = 0;
    m_nLastNs = 0;
  }
  void Callback(const GUID&, unsigned char* pData, uint32_t dwDataLen, void*) override {
    // Read before the mutex is taken, so waiting for the lock is not counted as delivery latency.
    uint64_t now = NowNs();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      uint32_t nPub = 0, nSeq = 0;
      uint64_t tSent = 0;
      // A message of the wrong size, or too short for the header, is counted and not parsed, so
      // the copies below stay inside the buffer.
      if (dwDataLen != m_cbExpected || dwDataLen < 16) {
        ++m_nBad;
      } else {
        memcpy(&nPub, pData, 4);
        memcpy(&nSeq, pData + 4, 4);
        memcpy(&tSent, pData + 8, 8);
        if (nPub >= kMaxPublishers) {
          ++m_nBad;
        } else {
          // The expected number then follows what did arrive, so a single gap counts once: 0, 1,
          // 3, 4 gives one. A swapped pair counts three times: in 0, 2, 1, 3 each of the last
          // three differs from what was expected.
          if (nSeq != m_vecNext[nPub]) ++m_nOrder;
          m_vecNext[nPub] = nSeq + 1;
          m_vecLatUs.push_back(static_cast<double>(now - tSent) / 1000.0);
          // Arrival of the last good message; PubSubThroughput ends its time span here.
          m_nLastNs = now;
        }
      }
    }
    // Called after the subscriber's own lock is released, and for bad messages too, so a wrong
    // payload shows as bad instead of making the waiter time out.
    CountDelivery();
  }
  // Guards the fields below. Collect takes it as well, because after a timed-out wait a late
  // delivery may still be adding a sample.
  std::mutex m_mutex;
  uint32_t m_cbExpected = 0;
  std::vector<uint32_t> m_vecNext;
  std::vector<double> m_vecLatUs;
  size_t m_nBad = 0, m_nOrder = 0;
  uint64_t m_nLastNs = 0;
};

// Subscribes nothing itself; counts for the ballast subscriptions.
class CNullSub : public ISubscribeCallback {
 public:
  // Leaves g_nDelivered alone, so a delivery to it cannot be mistaken for one a run waits for.
  void Callback(const GUID&, unsigned char*, uint32_t, void*) override {}
};

// vecSubs[i] is the callback of vecSubscribers[i]. Held through pointers, the callback objects
// stay at their addresses when the vector grows.
struct Rig {
  std::vector<IVexaPSEndPoint*> vecPublishers;
  std::vector<IVexaPSEndPoint*> vecSubscribers;
  std::vector<std::unique_ptr<CSub>> vecSubs;
};
Rig g_rig;

// Subscriber 0 takes both topics, while the fan-out topic goes to all eight. A run publishes on
// one of the two, so the same callback object can check either.
bool SetUpRig() {
  for (size_t i = 0; i < kMaxPublishers; ++i) {
    IVexaPSEndPoint* p = g_pHost->NewPS();
    if (p == nullptr) return false;
    g_rig.vecPublishers.push_back(p);
  }
  for (size_t i = 0; i < kFan; ++i) {
    IVexaPSEndPoint* p = g_pHost->NewPS();
    if (p == nullptr) return false;
    g_rig.vecSubscribers.push_back(p);
    g_rig.vecSubs.emplace_back(new CSub);
    if (i == 0 && p->Subscribe(kTopicOne, g_rig.vecSubs[i].get(), nullptr) != VEXAEP_OK)
      return false;
    if (p->Subscribe(kTopicFan, g_rig.vecSubs[i].get(), nullptr) != VEXAEP_OK) return false;
  }
  return true;
}

// Has to run while the host's module is still started, since endpoints are ended through it. The
// callbacks stay in g_rig and outlive the endpoints.
void TearDownRig() {
  for (IVexaPSEndPoint* p : g_rig.vecSubscribers) g_pHost->FreePS(p);
  for (IVexaPSEndPoint* p : g_rig.vecPublishers) g_pHost->FreePS(p);
}

struct PSResult {
  size_t nPublished = 0, nExpected = 0, nReceived = 0, nLost = 0, nOrder = 0, nBad = 0;
  size_t nPublishFailed = 0;
  double dPerSecond = 0, dP50 = 0, dP99 = 0, dCpuUs = 0, dVcsw = 0;
  std::vector<double> vecLatUs;  // sorted
};

void ResetSubs(size_t nFan, uint32_t cb) {
  for (size_t i = 0; i < nFan; ++i) g_rig.vecSubs[i]->Reset(cb);
}

// Gathers the first nFan subscribers' samples and counts; nBefore is the delivery total noted
// before the run's first publish.
PSResult Collect(size_t nFan, size_t nBefore, size_t nExpected) {
  PSResult r;
  r.nExpected = nExpected;
  std::vector<double> lat;
  for (size_t i = 0; i < nFan; ++i) {
    CSub& s = *g_rig.vecSubs[i];
    std::lock_guard<std::mutex> lock(s.m_mutex);
    lat.insert(lat.end(), s.m_vecLatUs.begin(), s.m_vecLatUs.end());
    r.nOrder += s.m_nOrder;
    r.nBad += s.m_nBad;
  }
  r.nReceived = Delivered() - nBefore;
  // Both counts are unsigned, so the test keeps surplus deliveries, such as duplicates, from
  // wrapping round to a huge loss.
  r.nLost = r.nExpected > r.nReceived ? r.nExpected - r.nReceived : 0;
  r.dP50 = Percentile(lat, 0.50);
  r.dP99 = Percentile(lat, 0.99);
  r.vecLatUs = std::move(lat);
  return r;
}

// nThreads publishers back to back, nPerThread messages each.
PSResult PubSubThroughput(size_t cb, size_t nThreads, size_t nFan, size_t nPerThread) {
  // The topic follows from the fan-out, so nFan has to be 1 or kFan; another value would not match
  // the number of endpoints that receive the message.
  const GUID& topic = nFan == 1 ? kTopicOne : kTopicFan;
  ResetSubs(nFan, static_cast<uint32_t>(cb));
  const size_t nBefore = Delivered();
  // Counted in deliveries: 4 threads with 16 messages each and a fan-out of 8 give 512.
  const size_t nExpected = nThreads * nPerThread * nFan;
  std::atomic<size_t> nFailed{0};
  std::atomic<bool> bGo{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < nThreads; ++t) {
    // The thread's index picks its endpoint and is also the publisher number in the header, so
    // each sequence comes from one thread and can be checked for order.
    threads.emplace_back([&, t] {
      // One buffer for each thread, as its header is rewritten before every publish.
      std::vector<unsigned char> payload(cb, 0x5A);
      while (!bGo.load()) std::this_thread::yield();
      for (size_t i = 0; i < nPerThread; ++i) {
        // Stamped inside the loop, so the latency starts just before the publish call. Failed
        // publishes keep their place in nExpected and their sequence number, so they also show as
        // lost and as a gap.
        FillHeader(payload.data(), static_cast<uint32_t>(t), static_cast<uint32_t>(i));
        if (g_rig.vecPublishers[t]->Publish(topic, payload.data(), static_cast<uint32_t>(cb)) !=
            VEXAEP_OK)
          ++nFailed;
      }
    });
  }
  const Usage u0 = Usage::Now();
  const uint64_t t0 = NowNs();
  bGo = true;
  for (auto& th : threads) th.join();
  // The result is not needed here: whatever has not come by then appears as lost in Collect.
  WaitDelivered(nBefore + nExpected);
  const Usage du = Usage::Now() - u0;
  PSResult r = Collect(nFan, nBefore, nExpected);
  uint64_t tLast = t0;
  // The rate is taken up to the last arrival, not to the end of the wait. Otherwise one lost
  // message would add 5 seconds of silence to the span.
  for (size_t i = 0; i < nFan; ++i) tLast = std::max(tLast, g_rig.vecSubs[i]->m_nLastNs);
  r.nPublished = nThreads * nPerThread;
  r.nPublishFailed = nFailed;
  r.dPerSecond = static_cast<double>(r.nReceived) / (static_cast<double>(tLast - t0) / 1e9);
  // At least 1, so the per-message figures of a run without deliveries do not divide by zero.
  double nMsgs = static_cast<double>(std::max<size_t>(r.nReceived, 1));
  r.dCpuUs = du.dCpuUs / nMsgs;
  r.dVcsw = static_cast<double>(du.nVcsw) / nMsgs;
  return r;
}

// One message in flight: publish, wait for all its deliveries.
PSResult PubSubLatency(size_t cb, size_t nFan, size_t nMessages, const GUID* pTopic = nullptr) {
  // A topic passed in takes the place of the one chosen by fan-out; nFan must then still be the
  // number of rig subscribers that receive it.
  const GUID& topic = pTopic != nullptr ? *pTopic : (nFan == 1 ? kTopicOne : kTopicFan);
  ResetSubs(nFan, static_cast<uint32_t>(cb));
  const size_t nBefore = Delivered();
  std::vector<unsigned char> payload(cb, 0x5A);
  size_t nFailed = 0;
  const Usage u0 = Usage::Now();
  for (size_t i = 0; i < nMessages; ++i) {
    FillHeader(payload.data(), 0, static_cast<uint32_t>(i));
    if (g_rig.vecPublishers[0]->Publish(topic, payload.data(), static_cast<uint32_t>(cb)) !=
        VEXAEP_OK)
      ++nFailed;
    // Failed publishes are taken off the target, so one failure does not end the run: after three
    // publishes with one failed and a fan-out of 8, it waits for 16 deliveries. A wait that times
    // out does end it, and the messages not sent then count as lost, since the expected total
    // covers them all.
    if (!WaitDelivered(nBefore + (i + 1 - nFailed) * nFan)) break;
  }
  const Usage du = Usage::Now() - u0;
  PSResult r = Collect(nFan, nBefore, nMessages * nFan);
  r.nPublished = nMessages;
  r.nPublishFailed = nFailed;
  double nMsgs = static_cast<double>(std::max<size_t>(r.nReceived, 1));
  r.dCpuUs = du.dCpuUs / nMsgs;
  r.dVcsw = static_cast<double>(du.nVcsw) / nMsgs;
  return r;
}

// Nanoseconds on the processor so far of each thread of this process, by
// thread id (the first field of /proc/self/task/TID/schedstat).
std::map<long, uint64_t> ThreadCpuNs() {
  std::map<long, uint64_t> mapNs;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return mapNs;
  while (const dirent* pEntry = readdir(pDir)) {
    const long nTid = atol(pEntry->d_name);
    // Skips "." and "..", which atol turns into 0.
    if (nTid <= 0) continue;
    std::ifstream in("/proc/self/task/" + std::string(pEntry->d_name) + "/schedstat");
    uint64_t uNs = 0;
    // A thread that ended after its name was listed has nothing left to read and is left out of
    // the map.
    if (in >> uNs) mapNs[nTid] = uNs;
  }
  closedir(pDir);
  return mapNs;
}

// floor and nats hold figures loaded from the files named on the command line; strSelf is the
// program path used to start this program again as a child.
struct Options {
  std::string strTransport = "in-process";
  Figures floor, nats;
  bool bQuick = false;
  size_t nScaleMax = 1000000;
  std::vector<std::string> vecSections;
  std::string strSelf;
};
Options g_opt;

// Goes by the --transport text and not by the bus in use, so the option has to agree with how the
// environment sets the bus up. It selects the floors, the sample names and where the responder
// runs.
bool IsNats() { return g_opt.strTransport != "in-process"; }

double WorkFloor(size_t cb) { return g_opt.floor.Get("work_us_" + std::to_string(cb)); }

// "in-process-publish-16", "nats-request-1024", ...
std::string SampleName(const char* pszWhat, size_t cb) {
  return std::string(IsNats() ? "nats-" : "in-process-") + pszWhat + "-" + std::to_string(cb);
}

// From 100 up the decimal is dropped: 12.34 becomes "12.3" and 123.4 becomes "123".
std::string F1(double v) {
  char sz[32];
  snprintf(sz, sizeof(sz), v >= 100 ? "%.0f" : "%.1f", v);
  return sz;
}
std::string F2(double v) {
  char sz[32];
  snprintf(sz, sizeof(sz), "%.2f", v);
  return sz;
}

// The order has to match the legend in the table text: lost, out of order, bad, publish failed.
std::string Losses(const PSResult& r) {
  char sz[96];
  snprintf(sz, sizeof(sz), "%zu/%zu/%zu/%zu", r.nLost, r.nOrder, r.nBad, r.nPublishFailed);
  return sz;
}

// The 16-B one-topic rows beside the throughput floors of the same run's
// floor program: the module's threads and waits with none of its work, the
// waits blocking at once or spinning a moment first as the proxy's do.
void PrintAgainstPipelineFloor(const std::map<size_t, PSResult>& mapSmall) {
  if (g_opt.strTransport != "in-process") return;
  bool bHeader = false;
  // The suffix selects the floor variant by its key: for 4 threads, pipeline4_per_sec or
  // pipeline4_spin_per_sec.
  for (const char* pszWaits : {"", "_spin"}) {
    for (size_t nThreads : {static_cast<size_t>(1), static_cast<size_t>(4)}) {
      const std::string strKey = "pipeline" + std::to_string(nThreads) + pszWaits;
      auto it = mapSmall.find(nThreads);
      // Rows that were not measured, or whose floor is missing from the figures, are skipped. The
      // header waits for the first row that remains, so no empty table is printed.
      if (it == mapSmall.end() || !g_opt.floor.Has(strKey + "_per_sec")) continue;
      const double dFloorRate = g_opt.floor.Get(strKey + "_per_sec");
      const double dFloorCpu = g_opt.floor.Get(strKey + "_cpu_us");
      if (!bHeader) {
        fprintf(g_out,
                "\nAgainst the throughput floor (the same threads and waits with no module "
                "work, this run), 16 B, one topic:\n\n"
                "| threads | floor's waits | delivered/s | floor | share of floor | CPU µs/msg | "
                "floor | ratio |\n|---|---|---|---|---|---|---|---|\n");
        bHeader = true;
      }
      // The share divides the module's rate by the floor's: 60,000 delivered against 80,000 is 75
      // %. For CPU the ratio runs the other way, and a higher one means more work per message.
      const PSResult& r = it->second;
      fprintf(g_out, "| %zu | %s | %.0f | %.0f | %.0f %% | %s | %s | %s |\n", nThreads,
              *pszWaits != '\0' ? "spin first" : "block", r.dPerSecond, dFloorRate,
              100.0 * r.dPerSecond / dFloorRate, F1(r.dCpuUs).c_str(), F1(dFloorCpu).c_str(),
              Ratio(r.dCpuUs, dFloorCpu).c_str());
    }
  }
}

void SectionPubSub(bool bSmallOnly = false) {
  fprintf(g_out,
          "\n### Publish to subscriber, throughput (%s bus)\n\n"
          "Publishing threads back to back, each on its own endpoint; one topic with one "
          "subscribing endpoint, or fan-out to 8 endpoints. Latency is publish call to "
          "subscriber call under that load. CPU and voluntary context switches are the whole "
          "process's, per delivered message. Losses (all runs): lost/out of order/bad/publish "
          "failed. 16-B and 1-KiB one-topic rows: median of three runs, with their range.\n\n"
          "| bus | payload | fan-out | threads | published | delivered/s | range | p50 µs | p99 µs "
          "| CPU µs/msg | vcsw/msg | losses |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n",
          g_opt.strTransport.c_str());
  const size_t sizes[] = {16, 1024, 65536};
  const size_t fans[] = {1, kFan};
  const size_t threads[] = {1, 2, 4, 8};
  std::map<size_t, PSResult> mapSmall;  // 16 B, one topic, by publishing threads
  for (size_t cb : sizes) {
    if (bSmallOnly && cb != 16) continue;
    for (size_t nFan : fans) {
      if (bSmallOnly && nFan != 1) continue;
      for (size_t nThreads : threads) {
        // Publications per run; fan-out runs deliver eight times as many.
        // Where the dispatcher's 100-ms waits set the pace, rates fall to
        // hundreds per second, so those runs stay short.
        size_t nTotal = cb == 16 ? 4000 : cb == 1024 ? 1500 : 150;
        // These are publications over all threads. 64 of them at a fan-out of 8 make 512
        // deliveries.
        if (nFan > 1) nTotal = cb == 16 ? 64 : cb == 1024 ? 40 : 8;
        if (g_opt.bQuick) nTotal /= 4;
        // At least two messages a thread, even where the division gives none: a quick 64-KiB
        // fan-out run has 2 in total, so 8 threads publish 16.
        size_t nPer = std::max<size_t>(nTotal / nThreads, 2);
        // The quick rows run three times: whether a run keeps up or falls
        // into the dispatcher's 100-ms waits varies from run to run. The
        // median run is shown, with the range of the three.
        const int nRuns = (nFan == 1 && cb <= 1024) ? 3 : 1;
        std::vector<PSResult> runs;
        for (int i = 0; i < nRuns; ++i) runs.push_back(PubSubThroughput(cb, nThreads, nFan, nPer));
        std::sort(runs.begin(), runs.end(),
                  [](const PSResult& a, const PSResult& b) { return a.dPerSecond < b.dPerSecond; });
        // After sorting by rate, index 1 of three runs is the median; with a single run it is
        // index 0, that run itself.
        PSResult r = runs[runs.size() / 2];
        // The losses of the other runs are added to the median's, so a bad run still shows in the
        // table. The median itself is skipped because r started as a copy of it.
        for (const PSResult& x : runs) {
          if (&x == &runs[runs.size() / 2]) continue;
          r.nLost += x.nLost;
          r.nOrder += x.nOrder;
          r.nBad += x.nBad;
          r.nPublishFailed += x.nPublishFailed;
        }
        char szRange[64] = "-";
        // The runs are sorted, so front is the slowest and back the fastest. A single run keeps
        // the dash.
        if (nRuns > 1)
          snprintf(szRange, sizeof(szRange), "%.0f-%.0f", runs.front().dPerSecond,
                   runs.back().dPerSecond);
        fprintf(g_out, "| %s | %s | %zu | %zu | %zu | %.0f | %s | %s | %s | %s | %s | %s |\n",
                g_opt.strTransport.c_str(), SizeName(cb).c_str(), nFan, nThreads, r.nPublished,
                r.dPerSecond, szRange, F1(r.dP50).c_str(), F1(r.dP99).c_str(), F1(r.dCpuUs).c_str(),
                F2(r.dVcsw).c_str(), Losses(r).c_str());
        // Flushed row by row, so finished rows can be read during a long run and survive if it is
        // cut short.
        fflush(g_out);
        if (cb == 16 && nFan == 1) mapSmall[nThreads] = r;
      }
    }
  }
  PrintAgainstPipelineFloor(mapSmall);
}

// Raw NATS makes fewer thread hand-offs than the module's path over NATS;
// each row sets the raw p50 plus those extra hand-offs at the hand-off floor
// of the same run (the 5-thread chain's p50 over its four hand-offs) beside
// the module's p50. mapRaw and mapP50: p50 by payload size.
void PrintAgainstNatsWithHandOffs(int nExtraHandOffs, const char* pszWhich,
                                  const std::map<size_t, double>& mapRaw,
                                  const std::map<size_t, double>& mapP50) {
  if (!g_opt.floor.Has("handoff5_p50_us") || mapRaw.empty()) return;
  // Five threads in a chain make four hand-offs: a p50 of 40 µs gives 10 µs each.
  const double dPerHandOff = g_opt.floor.Get("handoff5_p50_us") / 4.0;
  fprintf(g_out,
          "\nAgainst raw NATS plus the %d hand-offs raw NATS does not make (%s) at %s µs each "
          "(hand-off floor, this run), one message in flight:\n\n"
          "| payload | raw NATS p50 µs | + hand-offs µs | module p50 µs | ratio |\n"
          "|---|---|---|---|---|\n",
          nExtraHandOffs, pszWhich, F1(dPerHandOff).c_str());
  for (const auto& entry : mapP50) {
    // Sizes without a raw measurement have nothing to be compared with and get no row.
    auto it = mapRaw.find(entry.first);
    if (it == mapRaw.end()) continue;
    // With a raw p50 of 50 µs and four extra hand-offs of 10 µs, the module is set against 90 µs.
    const double dFloor = it->second + nExtraHandOffs * dPerHandOff;
    fprintf(g_out, "| %s | %s | %s | %s | %s |\n", SizeName(entry.first).c_str(),
            F1(it->second).c_str(), F1(dFloor).c_str(), F1(entry.second).c_str(),
            Ratio(entry.second, dFloor).c_str());
  }
}

void SectionLatency() {
  const bool bNats = IsNats();
  fprintf(g_out,
          "\n### Publish to subscriber, one message in flight (%s bus)\n\n"
          "Floor: %s. Ratio = module p50 / floor.\n\n"
          "| bus | payload | fan-out | messages | p50 µs | p99 µs | floor µs | ratio | CPU "
          "µs/msg | vcsw/msg | losses |\n|---|---|---|---|---|---|---|---|---|---|---|\n",
          g_opt.strTransport.c_str(),
          bNats ? "raw NATS C client publish to subscriber p50 of the same size"
                : "hand-off floor through 5 threads + work floor of the same size");
  const size_t sizes[] = {16, 1024, 65536};
  const size_t fans[] = {1, kFan};
  std::map<size_t, double> mapP50;  // fan-out 1, by payload size
  for (size_t cb : sizes) {
    for (size_t nFan : fans) {
      // Messages published one at a time. Large payloads and fan-out get fewer, and --quick takes
      // a quarter of the count.
      size_t n = cb <= 1024 ? 1000 : 300;
      if (nFan > 1) n = cb <= 1024 ? 100 : 30;
      if (g_opt.bQuick) n /= 4;
      PSResult r = PubSubLatency(cb, nFan, n);
      SaveSamples(SampleName("publish", cb) + "-fan" + std::to_string(nFan), r.vecLatUs);
      // In process, the floor adds the time of the bare thread hand-offs to that of the work for
      // this size. Over NATS one raw figure stands for both.
      double dFloor = bNats ? g_opt.nats.Get("nats_pubsub_p50_us_" + std::to_string(cb))
                            : g_opt.floor.Get("handoff5_p50_us") + WorkFloor(cb);
      fprintf(g_out, "| %s | %s | %zu | %zu | %s | %s | %s | %s | %s | %s | %s |\n",
              g_opt.strTransport.c_str(), SizeName(cb).c_str(), nFan, r.nPublished,
              F1(r.dP50).c_str(), F1(r.dP99).c_str(), dFloor > 0 ? F1(dFloor).c_str() : "-",
              Ratio(r.dP50, dFloor).c_str(), F1(r.dCpuUs).c_str(), F2(r.dVcsw).c_str(),
              Losses(r).c_str());
      fflush(g_out);
      // Only the rows with one subscriber are kept, because the raw NATS figure they are set
      // against is publish to a single subscriber.
      if (nFan == 1) mapP50[cb] = r.dP50;
    }
  }
  if (bNats) {
    std::map<size_t, double> mapRaw;
    // Raw figures are looked up for two sizes, so the 64-KiB row does not appear in the hand-off
    // table.
    for (size_t cb : {static_cast<size_t>(16), static_cast<size_t>(1024)}) {
      const std::string strKey = "nats_pubsub_p50_us_" + std::to_string(cb);
      if (g_opt.nats.Has(strKey)) mapRaw[cb] = g_opt.nats.Get(strKey);
    }
    PrintAgainstNatsWithHandOffs(4,
                                 "host thread → proxy worker, NATS client callback → bus "
                                 "library delivery thread → transfer thread → dispatcher worker",
                                 mapRaw, mapP50);
  }
}

// ---- SyncSend ----

class CEcho : public IReceiveCallback {
 public:
  // Has to be set before the object is passed to Receive, since a request may arrive right after
  // that. The endpoint is not owned.
  IVexaMREndPoint* pEndPoint = nullptr;
  void Callback(const GUID&, const unsigned char* pData, uint32_t dwDataLen, void* pReplyCtx,
                void*) override {
    // Replies with result 0, which SyncRun checks for. Without a reply context there is nothing to
    // answer.
    if (pReplyCtx != nullptr) pEndPoint->Reply(0, pData, dwDataLen, pReplyCtx);
  }
};

// A responder in this process, or in a child process for the NATS bus.
class CResponder {
 public:
  // Returns true only when requests can be answered: after Receive has succeeded in this process,
  // or after the child has reported ready. On failure the destructor still cleans up what was
  // recorded.
  bool Start() {
    if (!IsNats()) {
      m_pEndPoint = g_pHost->NewMR();
      if (m_pEndPoint == nullptr) return false;
      m_echo.pEndPoint = m_pEndPoint;
      return m_pEndPoint->Receive(kService, &m_echo, nullptr) == VEXAEP_OK;
    }
    int toChild[2], fromChild[2];
    // One pipe becomes the child's stdin and keeps it running while open; the other carries its
    // "ready" line back.
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // The child must drop its own copy of the write end. While it held one, its stdin would
      // never reach end of file and it would not stop.
      close(toChild[1]);
      close(fromChild[0]);
      // Starts this program again in responder mode, with the same environment and so the same bus
      // settings.
      execl(g_opt.strSelf.c_str(), g_opt.strSelf.c_str(), "responder", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves without flushing the stream buffers copied from
      // the parent, which would otherwise print its tables twice.
      _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy of the write end closed, the read below returns 0 if the child exits
    // before it is ready, instead of blocking.
    close(fromChild[1]);
    m_fdToChild = toChild[1];
    char sz[16] = {0};
    // Waits here until the child has registered its receiver, so no request is sent too early.
    ssize_t n = read(fromChild[0], sz, sizeof(sz) - 1);
    close(fromChild[0]);
    return n > 0 && strncmp(sz, "ready", 5) == 0;
  }
  ~CResponder() {
    if (m_pEndPoint != nullptr) g_pHost->FreeMR(m_pEndPoint);
    if (m_pid > 0) {
      // Closing the pipe gives the child end of file, which ends its read loop. It has to come
      // before waitpid, or both processes would wait for each other.
      close(m_fdToChild);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
  }

 private:
  IVexaMREndPoint* m_pEndPoint = nullptr;
  CEcho m_echo;
  pid_t m_pid = -1;
  int m_fdToChild = -1;
};

struct SyncResult {
  size_t nRequests = 0, nFailed = 0;
  double dPerSecond = 0, dP50 = 0, dP99 = 0, dCpuUs = 0, dVcsw = 0;
  std::vector<double> vecLatUs;  // sorted
};

// Needs one requester for each thread: thread t sends through requesters[t] alone and writes only
// its own slots in lat and failed, so no lock is needed.
SyncResult SyncRun(const std::vector<IVexaMREndPoint*>& requesters, size_t cb, size_t nThreads,
                   size_t nPerThread) {
  std::vector<std::vector<double>> lat(nThreads);
  std::vector<size_t> failed(nThreads, 0);
  auto work = [&](size_t t, size_t nCount, bool bRecord) {
    std::vector<unsigned char> payload(cb, 0x5A);
    for (size_t i = 0; i < nCount; ++i) {
      FillHeader(payload.data(), static_cast<uint32_t>(t), static_cast<uint32_t>(i));
      // Starts at a value other than the expected 0, so a result that was never written cannot
      // pass the check.
      VEXAEP_RESULT nReplyRet = -1;
      unsigned char* pReply = nullptr;
      VEXAEP_DWORD dwReplyLen = 0;
      // The clock covers the SyncSend call alone; filling, checking and releasing stay outside.
      uint64_t s = NowNs();
      int32_t nRet = requesters[t]->SyncSend(kService, payload.data(), static_cast<uint32_t>(cb),
                                             &nReplyRet, &pReply, &dwReplyLen, 10000);
      uint64_t e = NowNs();
      // The length must match the whole request, and the first 8 bytes, sender and sequence, show
      // that the reply belongs to this request and not to an earlier one.
      bool bOk = nRet == VEXAEP_OK && nReplyRet == 0 && dwReplyLen == cb && pReply != nullptr &&
                 memcmp(pReply, payload.data(), 8) == 0;
      // The reply buffer is the caller's to hand back through the same endpoint, which must wait
      // until the comparison has read it.
      if (nRet == VEXAEP_OK && pReply != nullptr) requesters[t]->Release(pReply);
      if (!bOk) ++failed[t];
      // Failed requests are recorded as well, so nRequests counts each one made and their time is
      // in the percentiles.
      if (bRecord) lat[t].push_back(static_cast<double>(e - s) / 1000.0);
    }
  };
  {
    std::vector<std::thread> warm;
    // Each thread first sends 50 requests that are not recorded, so first-use costs stay out of
    // the figures.
    for (size_t t = 0; t < nThreads; ++t) warm.emplace_back(work, t, 50, false);
    for (auto& th : warm) th.join();
  }
  // Clears the failures of the warm-up, so the failed column covers measured requests only.
  std::fill(failed.begin(), failed.end(), 0);
  const Usage u0 = Usage::Now();
  const uint64_t t0 = NowNs();
  {
    std::vector<std::thread> run;
    for (size_t t = 0; t < nThreads; ++t) run.emplace_back(work, t, nPerThread, true);
    for (auto& th : run) th.join();
  }
  const double dSeconds = static_cast<double>(NowNs() - t0) / 1e9;
  const Usage du = Usage::Now() - u0;
  SyncResult r;
  std::vector<double> all;
  for (size_t t = 0; t < nThreads; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    r.nFailed += failed[t];
  }
  r.nRequests = all.size();
  r.dPerSecond = static_cast<double>(all.size()) / dSeconds;
  r.dP50 = Percentile(all, 0.5);
  r.dP99 = Percentile(all, 0.99);
  r.vecLatUs = std::move(all);
  r.dCpuUs = du.dCpuUs / static_cast<double>(std::max<size_t>(r.nRequests, 1));
  r.dVcsw = static_cast<double>(du.nVcsw) / static_cast<double>(std::max<size_t>(r.nRequests, 1));
  return r;
}

void SectionSync() {
  const bool bNats = IsNats();
  fprintf(g_out,
          "\n### SyncSend round trip (%s bus)\n\n"
          "Each requesting thread on its own endpoint; %s; the reply echoes the request and is "
          "checked. Floor: %s. CPU and context switches per request (%s).\n\n"
          "| bus | payload | threads | requests | requests/s | p50 µs | p99 µs | floor µs | ratio "
          "| CPU µs/req | vcsw/req | failed |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n",
          g_opt.strTransport.c_str(),
          bNats ? "the responder endpoint runs in another process" : "one responder endpoint",
          bNats ? "raw NATS C client request/reply p50 (send as soon as possible)"
                : "hand-off floor through 10 threads + twice the work floor",
          bNats ? "requesting process only" : "whole process");
  CResponder responder;
  if (!responder.Start()) {
    fprintf(g_out, "| %s | responder did not start | | | | | | | | | | |\n",
            g_opt.strTransport.c_str());
    return;
  }
  std::vector<IVexaMREndPoint*> requesters;
  // Four endpoints, for the largest thread count below.
  for (size_t t = 0; t < 4; ++t) requesters.push_back(g_pHost->NewMR());
  const size_t sizes[] = {16, 1024};
  const size_t threads[] = {1, 4};
  std::map<size_t, double> mapP50;  // one thread, by payload size
  for (size_t cb : sizes) {
    for (size_t nThreads : threads) {
      size_t nTotal = g_opt.bQuick ? 500 : 2000;
      // The total is shared out: 2,000 requests on 4 threads are 500 each.
      SyncResult r = SyncRun(requesters, cb, nThreads, nTotal / nThreads);
      SaveSamples(SampleName("request", cb) + "-threads" + std::to_string(nThreads), r.vecLatUs);
      // A round trip covers the path there and back, so in process the work floor counts twice.
      // Over NATS the same raw figure serves both sizes.
      double dFloor = bNats ? g_opt.nats.Get("nats_req_p50_us")
                            : g_opt.floor.Get("handoff10_p50_us") + 2 * WorkFloor(cb);
      fprintf(g_out, "| %s | %s | %zu | %zu | %.0f | %s | %s | %s | %s | %s | %s | %zu |\n",
              g_opt.strTransport.c_str(), SizeName(cb).c_str(), nThreads, r.nRequests, r.dPerSecond,
              F1(r.dP50).c_str(), F1(r.dP99).c_str(), dFloor > 0 ? F1(dFloor).c_str() : "-",
              Ratio(r.dP50, dFloor).c_str(), F1(r.dCpuUs).c_str(), F2(r.dVcsw).c_str(), r.nFailed);
      fflush(g_out);
      if (nThreads == 1) mapP50[cb] = r.dP50;
    }
  }
  for (IVexaMREndPoint* p : requesters) g_pHost->FreeMR(p);
  // The raw round trip is measured with 16 B only.
  if (bNats && g_opt.nats.Has("nats_req_p50_us"))
    PrintAgainstNatsWithHandOffs(
        8,
        "host thread → proxy worker; at the responder NATS client callback → bus library "
        "delivery thread → transfer thread → dispatcher worker → its proxy worker; back at the "
        "requester NATS client callback → bus library delivery thread → transfer thread → "
        "dispatcher worker",
        {{16, g_opt.nats.Get("nats_req_p50_us")}}, mapP50);
}

// The child side of CResponder over NATS. The parent waits for its "ready" line and ends it by
// closing its stdin.
int RunResponder() {
  FILE* out = FiguresToStdoutLinesToNull();
  CHost host;
  g_pHost = &host;
  if (!host.Start()) return 1;
  IVexaMREndPoint* p = host.NewMR();
  CEcho echo;
  echo.pEndPoint = p;
  if (p == nullptr || p->Receive(kService, &echo, nullptr) != VEXAEP_OK) return 1;
  // Printed only after Receive has succeeded, and flushed at once because the parent is blocked
  // until it arrives.
  fprintf(out, "ready\n");
  fflush(out);
  char c;
  // The bytes themselves do not matter; end of file or an error ends the loop.
  while (read(0, &c, 1) > 0) {
  }
  // The endpoint ends before echo and host, which it uses, go out of scope.
  host.FreeMR(p);
  return 0;
}

// ---- scaling and memory ----

std::string g_strSubscriptionMemory;  // written by SectionScale for SectionMemory

// Ignores requests without replying; the scale sections need it only as something to register.
class CNullReceiver : public IReceiveCallback {
 public:
  void Callback(const GUID&, const unsigned char*, uint32_t, void*, void*) override {}
};

// What one more call of an operation costs at the present size: the median
// time of nCalls calls. Every call hands work to another thread and back; how
// long that takes depends on how busy the machine is at the moment (waking
// an idle processor of a virtual machine takes far longer, and the waker
// pays for it), so the figure can sit at one of two levels for a while.
template <class F>
double MedianUs(int nCalls, F f) {
  std::vector<double> v;
  for (int i = 0; i < nCalls; ++i) {
    // f is clocked as a whole, so where it makes a pair of calls the result is the time of the
    // pair.
    const uint64_t s = NowNs();
    f();
    v.push_back(static_cast<double>(NowNs() - s) / 1000.0);
  }
  return Percentile(v, 0.5);
}

// "12.3 (1.1x)": a cost and its ratio to the same cost at the first size.
std::string WithGrowth(double v, double dFirst) { return F1(v) + " (" + Ratio(v, dFirst) + ")"; }

// The sizes of a decade table: 10, 100, ... up to nMax.
std::vector<size_t> Decades(size_t nMax) {
  std::vector<size_t> v;
  // A limit between two powers of ten is rounded down: 5,000 gives 10, 100 and 1,000. Below 10 the
  // list is empty.
  for (size_t n = 10; n <= nMax; n *= 10) v.push_back(n);
  return v;
}

// Subscribes and unsubscribes topics of its own on its own endpoint, one
// pair after another, while it runs.
class CChurn {
 public:
  explicit CChurn(IVexaPSEndPoint* p) : m_p(p), m_thread([this] { Run(); }) {}
  ~CChurn() {
    // Stops the loop and waits for it, so no churn call is still running on the endpoint once the
    // object is gone.
    m_bStop = true;
    m_thread.join();
  }
  size_t Pairs() const { return m_nPairs.load(); }

 private:
  void Run() {
    CNullSub sub;
    for (uint32_t i = 0; !m_bStop; ++i) {
      // Cycles through 64 topics of its own, so the churn never touches a live subscription.
      const GUID topic = NumberedTopic(3000000 + i % 64);
      // Unsubscribes only what was subscribed. The pair is counted either way, so Pairs() is the
      // number of rounds.
      if (m_p->Subscribe(topic, &sub, nullptr) == VEXAEP_OK) m_p->Unsubscribe(topic);
      ++m_nPairs;
    }
  }
  IVexaPSEndPoint* m_p;
  std::atomic<bool> m_bStop{false};
  std::atomic<size_t> m_nPairs{0};
  // Declared last on purpose: members are initialised in this order, and Run uses the other three
  // as soon as the thread starts.
  std::thread m_thread;
};

// What one row of the live-subscription table measured.
struct ScaleRow {
  size_t nLive = 0;
  double dSetupS = 0, dSubUs = 0;
  double dSubUnsubUs = 0, dRecvUs = 0, dCycleUs = 0;
  double dP50 = 0, dChurnP99 = 0, dBytesPerSub = 0;
  size_t nChurnPairs = 0;
};

// Host threads that set up the live subscriptions, each on its own endpoint.
constexpr size_t kSetupThreads = 8;

// Runs f(t) on kSetupThreads threads at once, t = 0, 1, ...
template <class F>
void OnSetupThreads(F f) {
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes it while threads start. f can be
  // taken by reference since the threads are joined before the function returns.
  for (size_t t = 0; t < kSetupThreads; ++t) threads.emplace_back([&f, t] { f(t); });
  for (std::thread& thread : threads) thread.join();
}

// Each size adds to the subscriptions already live, so reaching 1,000,000 costs that many
// Subscribe calls in all and not the sum of the sizes. The timed extras are removed again before
// the next size.
void SectionScaleSubscriptions() {
  fprintf(g_out,
          "\n### Scaling with live subscriptions (%s bus)\n\n"
          "Ballast endpoints hold the live subscriptions, each on its own topic, grown a decade "
          "at a time in one process by %zu host threads at once, each on its own endpoint. "
          "setup: the time of all those Subscribe calls so far; Subscribe: the mean time of one "
          "call as its thread saw it. One more: the median time of 100 pairs at this size, with "
          "its ratio to the first row (subscribe+unsubscribe one more topic on the ballast "
          "endpoint; Receive+Unreceive on an MR endpoint; an MR endpoint created, initialised, "
          "uninitialised and destroyed). Publish: 16 B, one topic, one subscriber, one in "
          "flight; p99 with churn: while another host thread subscribes and unsubscribes "
          "without pause. Heap: growth of heap in use per live subscription.\n\n"
          "| bus | live subscriptions | setup s | Subscribe µs | subscribe+unsubscribe µs | "
          "Receive+Unreceive µs | MR endpoint cycle µs | publish p50 µs | publish p99 µs | "
          "p99 with churn µs | churn pairs | heap B/subscription | failed |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
          g_opt.strTransport.c_str(), kSetupThreads);
  std::vector<IVexaPSEndPoint*> vecBallast;
  for (size_t t = 0; t < kSetupThreads; ++t) vecBallast.push_back(g_pHost->NewPS());
  // The first ballast endpoint also serves for the one-more pairs, so those are timed on an
  // endpoint that already holds its share of the subscriptions.
  IVexaPSEndPoint* pBallast = vecBallast[0];
  IVexaPSEndPoint* pChurner = g_pHost->NewPS();
  IVexaMREndPoint* pMR = g_pHost->NewMR();
  if (std::count(vecBallast.begin(), vecBallast.end(), nullptr) != 0 || pChurner == nullptr ||
      pMR == nullptr) {
    fprintf(g_out, "| %s | endpoints not made | | | | | | | | | | | |\n",
            g_opt.strTransport.c_str());
    // The Free helpers accept null, so an incomplete set can be ended the same way as a full one.
    for (IVexaPSEndPoint* p : vecBallast) g_pHost->FreePS(p);
    g_pHost->FreePS(pChurner);
    g_pHost->FreeMR(pMR);
    return;
  }
  CNullSub nullSub;
  CNullReceiver nullReceiver;
  uint32_t nLive = 0;
  size_t nFailed = 0;
  malloc_trim(0);
  // Taken after the endpoints are made, so their own memory is not charged to the subscriptions.
  const size_t nHeap0 = HeapInUse();
  uint64_t nSetupNs = 0;
  std::vector<ScaleRow> rows;
  const GUID kExtra = NumberedTopic(2000000);
  for (size_t nTarget : Decades(g_opt.nScaleMax)) {
    ScaleRow row;
    const uint64_t t0 = NowNs();
    const uint32_t nFrom = nLive, nTo = static_cast<uint32_t>(nTarget);
    std::atomic<size_t> nSetupFailed{0};
    OnSetupThreads([&](size_t t) {
      // Thread t takes every eighth topic from nFrom + t. Growing from 10 to 100, thread 0
      // subscribes 10, 18, 26 and so on, thread 1 takes 11, 19, 27; no topic is subscribed twice.
      for (uint32_t n = nFrom + static_cast<uint32_t>(t); n < nTo; n += kSetupThreads)
        if (vecBallast[t]->Subscribe(NumberedTopic(n), &nullSub, nullptr) != VEXAEP_OK)
          ++nSetupFailed;
    });
    const uint64_t dt = NowNs() - t0;
    const uint32_t nAdded = nTo - nFrom;
    nLive = nTo;
    nFailed += nSetupFailed.load();
    nSetupNs += dt;
    row.nLive = nLive;
    row.dSetupS = static_cast<double>(nSetupNs) / 1e9;
    // The threads work at the same time, so the wall time is multiplied by their number to get the
    // time of one call: 900 calls in 9 ms on 8 threads are 80 µs each, not 10.
    row.dSubUs = nAdded ? static_cast<double>(dt) * kSetupThreads / 1000.0 / nAdded : 0;
    // Subtracted as doubles, since the heap in use could also be below the starting value and
    // unsigned numbers would wrap.
    row.dBytesPerSub = (static_cast<double>(HeapInUse()) - static_cast<double>(nHeap0)) /
                       static_cast<double>(nLive);
    row.dSubUnsubUs = MedianUs(100, [&] {
      if (pBallast->Subscribe(kExtra, &nullSub, nullptr) != VEXAEP_OK) ++nFailed;
      if (pBallast->Unsubscribe(kExtra) != VEXAEP_OK) ++nFailed;
    });
    row.dRecvUs = MedianUs(100, [&] {
      if (pMR->Receive(kExtra, &nullReceiver, nullptr) != VEXAEP_OK) ++nFailed;
      pMR->Unreceive(kExtra);
    });
    row.dCycleUs = MedianUs(100, [&] {
      IVexaMREndPoint* p = g_pHost->NewMR();
      // A failed creation is only counted; FreeMR does nothing with null.
      if (p == nullptr) ++nFailed;
      g_pHost->FreeMR(p);
    });
    const size_t nMessages = g_opt.bQuick ? 200 : 3000;
    // Runs on the rig's own endpoints and topic, so the live subscriptions affect it only by being
    // there.
    PSResult quiet = PubSubLatency(16, 1, nMessages);
    PSResult churned;
    {
      // The inner scope bounds the churn: it starts before the second latency run and has been
      // joined before the next size is set up.
      CChurn churn(pChurner);
      churned = PubSubLatency(16, 1, nMessages);
      row.nChurnPairs = churn.Pairs();
    }
    row.dP50 = quiet.dP50;
    row.dChurnP99 = churned.dP99;
    // Adds up over the sizes and mixes failed calls with lost messages, so the last row holds the
    // total so far.
    nFailed += quiet.nLost + churned.nLost + quiet.nPublishFailed + churned.nPublishFailed;
    rows.push_back(row);
    // Taken after push_back, because growing the vector would invalidate an earlier reference. The
    // first row is compared with itself.
    const ScaleRow& first = rows.front();
    fprintf(g_out, "| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %zu | %.0f | %zu |\n",
            g_opt.strTransport.c_str(), row.nLive, F2(row.dSetupS).c_str(), F1(row.dSubUs).c_str(),
            WithGrowth(row.dSubUnsubUs, first.dSubUnsubUs).c_str(),
            WithGrowth(row.dRecvUs, first.dRecvUs).c_str(),
            WithGrowth(row.dCycleUs, first.dCycleUs).c_str(), F1(row.dP50).c_str(),
            F1(quiet.dP99).c_str(), WithGrowth(row.dChurnP99, first.dChurnP99).c_str(),
            row.nChurnPairs, row.dBytesPerSub, nFailed);
    fflush(g_out);
  }
  // For the plot: one line a size.
  const char* pszDir = getenv("VEXA_BENCH_SAMPLES");
  // The plot data is written only for the in-process bus and only when the environment variable
  // names a folder.
  if (pszDir != nullptr && *pszDir != 0 && !IsNats()) {
    FILE* f = fopen((std::string(pszDir) + "/scale-subscriptions.txt").c_str(), "w");
    if (f != nullptr) {
      for (const ScaleRow& row : rows)
        fprintf(f, "%zu %.3f %.3f %.3f %.3f %.3f\n", row.nLive, row.dSubUnsubUs, row.dRecvUs,
                row.dCycleUs, row.dP50, row.dChurnP99);
      fclose(f);
    }
  }
  if (!rows.empty()) {
    char sz[256];
    // Kept for SectionMemory, so the line appears there only if "scale" ran before "memory", as it
    // does in the default order.
    snprintf(sz, sizeof(sz),
             "- live subscriptions (measured over %zu): heap in use +%.0f B each (+%.0f KiB for "
             "10,000)\n",
             rows.back().nLive, rows.back().dBytesPerSub,
             rows.back().dBytesPerSub * 10000.0 / 1024.0);
    g_strSubscriptionMemory = sz;
  }
  // One host thread alone, on top of what is live.
  {
    IVexaPSEndPoint* pOne = g_pHost->NewPS();
    // At most 100,000 topics, whatever the scale limit, because a single thread makes all these
    // calls.
    const uint32_t nOne = static_cast<uint32_t>(std::min<size_t>(g_opt.nScaleMax, 100000));
    const uint64_t t0 = NowNs();
    // If the endpoint could not be made, each call counts as failed instead of going through a
    // null pointer.
    for (uint32_t n = 0; n < nOne; ++n)
      if (pOne == nullptr ||
          pOne->Subscribe(NumberedTopic(5000000 + n), &nullSub, nullptr) != VEXAEP_OK)
        ++nFailed;
    const double dOneS = static_cast<double>(NowNs() - t0) / 1e9;
    const uint64_t tFree = NowNs();
    g_pHost->FreePS(pOne);
    fprintf(g_out,
            "\nOne host thread alone, on one more endpoint with the %zu live: %u Subscribe calls "
            "in %s s (%s µs each); ending that endpoint %s s.\n",
            static_cast<size_t>(nLive), nOne, F2(dOneS).c_str(), F1(dOneS * 1e6 / nOne).c_str(),
            F2(static_cast<double>(NowNs() - tFree) / 1e9).c_str());
  }
  const uint64_t tFree = NowNs();
  // Each thread ends one endpoint. nullSub was declared earlier in this function, so it still
  // exists while they close.
  OnSetupThreads([&](size_t t) { g_pHost->FreePS(vecBallast[t]); });
  fprintf(g_out,
          "\nEnding the ballast endpoints with their %zu subscriptions (%zu host threads at once): "
          "%s s; failed calls %zu.\n",
          static_cast<size_t>(nLive), kSetupThreads,
          F2(static_cast<double>(NowNs() - tFree) / 1e9).c_str(), nFailed);
  g_pHost->FreePS(pChurner);
  g_pHost->FreeMR(pMR);
}

void SectionScaleEndpoints() {
  // A tenth of the scale limit, but at least 10, so that the table has a row.
  const size_t nMax = std::max<size_t>(g_opt.nScaleMax / 10, 10);
  fprintf(g_out,
          "\n### Scaling with registrations and endpoints (%s bus)\n\n"
          "Grown a decade at a time in one process. Registrations: Receive calls on one MR "
          "endpoint, each its own ID; endpoints: half PS, half MR, each created and initialised "
          "(every PS endpoint then subscribes one shared topic, timed apart). "
          "setup: the time of all such calls so far; one more: the median time of 100 at this "
          "size, with its ratio to the first row. Ending: Uninitialize and DestroyObject of "
          "them all at the largest size.\n\n"
          "| bus | N | registrations setup s | Receive µs | one more Receive+Unreceive µs | "
          "endpoints setup s | endpoint µs | one more MR endpoint cycle µs | subscribers of the "
          "shared topic | one more subscribe+unsubscribe of it µs | failed |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|\n",
          g_opt.strTransport.c_str());
  IVexaMREndPoint* pMR = g_pHost->NewMR();
  IVexaPSEndPoint* pExtraPS = g_pHost->NewPS();
  if (pMR == nullptr || pExtraPS == nullptr) {
    g_pHost->FreeMR(pMR);
    g_pHost->FreePS(pExtraPS);
    return;
  }
  CNullReceiver nullReceiver;
  CNullSub nullSub;
  const GUID kShared = NumberedTopic(2000002);
  // The blocks the section before freed are merged now, not when some
  // allocation of a timed call below first needs it (after a million, that
  // takes the allocator up to seconds).
  malloc_trim(0);
  std::vector<IVexaPSEndPoint*> vecPS;
  std::vector<IVexaMREndPoint*> vecMR;
  size_t nRecv = 0, nFailed = 0;
  uint64_t nRecvNs = 0, nEpNs = 0;
  // Zero means not measured yet; the first row fills these in and later rows are shown relative to
  // them.
  double dFirstRecv = 0, dFirstCycle = 0, dFirstShared = 0;
  const GUID kExtra = NumberedTopic(2000001);
  for (size_t nTarget : Decades(nMax)) {
    uint64_t t0 = NowNs();
    const size_t nRecvAdded = nTarget - nRecv;
    // Continues from the count of the previous size, so each pass adds only the missing
    // registrations: 90 when growing from 10 to 100.
    for (; nRecv < nTarget; ++nRecv)
      if (pMR->Receive(NumberedTopic(static_cast<uint32_t>(4000000 + nRecv)), &nullReceiver,
                       nullptr) != VEXAEP_OK)
        ++nFailed;
    const uint64_t dtRecv = NowNs() - t0;
    nRecvNs += dtRecv;
    const double dRecv = MedianUs(100, [&] {
      if (pMR->Receive(kExtra, &nullReceiver, nullptr) != VEXAEP_OK) ++nFailed;
      pMR->Unreceive(kExtra);
    });
    t0 = NowNs();
    uint64_t nSharedNs = 0;
    const size_t nEpAdded = nTarget - (vecPS.size() + vecMR.size());
    while (vecPS.size() + vecMR.size() < nTarget) {
      // Adds whichever kind is behind, starting with PS, so the two alternate: 10 endpoints are 5
      // PS and 5 MR.
      if (vecPS.size() <= vecMR.size()) {
        IVexaPSEndPoint* p = g_pHost->NewPS();
        const uint64_t tShared = NowNs();
        if (p == nullptr || p->Subscribe(kShared, &nullSub, nullptr) != VEXAEP_OK) ++nFailed;
        nSharedNs += NowNs() - tShared;
        // A null endpoint is stored too. The loop ends by the number of entries, so leaving
        // failures out could keep it running for ever, and freeing null does nothing.
        vecPS.push_back(p);
      } else {
        IVexaMREndPoint* p = g_pHost->NewMR();
        if (p == nullptr) ++nFailed;
        vecMR.push_back(p);
      }
    }
    // The endpoints alone: without their subscriptions of the shared topic.
    const uint64_t dtEp = NowNs() - t0 - nSharedNs;
    nEpNs += dtEp;
    const double dCycle = MedianUs(100, [&] {
      IVexaMREndPoint* p = g_pHost->NewMR();
      if (p == nullptr) ++nFailed;
      g_pHost->FreeMR(p);
    });
    // pExtraPS is not in vecPS, so it comes on top of the subscriber count shown in the row and
    // leaves again after each pair.
    const double dShared = MedianUs(100, [&] {
      if (pExtraPS->Subscribe(kShared, &nullSub, nullptr) != VEXAEP_OK) ++nFailed;
      if (pExtraPS->Unsubscribe(kShared) != VEXAEP_OK) ++nFailed;
    });
    if (dFirstRecv == 0) dFirstRecv = dRecv;
    if (dFirstCycle == 0) dFirstCycle = dCycle;
    if (dFirstShared == 0) dFirstShared = dShared;
    fprintf(g_out, "| %s | %zu | %s | %s | %s | %s | %s | %s | %zu | %s | %zu |\n",
            g_opt.strTransport.c_str(), nTarget, F2(static_cast<double>(nRecvNs) / 1e9).c_str(),
            F1(nRecvAdded ? static_cast<double>(dtRecv) / 1000.0 / nRecvAdded : 0).c_str(),
            WithGrowth(dRecv, dFirstRecv).c_str(), F2(static_cast<double>(nEpNs) / 1e9).c_str(),
            F1(nEpAdded ? static_cast<double>(dtEp) / 1000.0 / nEpAdded : 0).c_str(),
            WithGrowth(dCycle, dFirstCycle).c_str(), vecPS.size(),
            WithGrowth(dShared, dFirstShared).c_str(), nFailed);
    fflush(g_out);
  }
  // Ended before the clock starts, so it is not part of the ending times.
  g_pHost->FreePS(pExtraPS);
  uint64_t t0 = NowNs();
  g_pHost->FreeMR(pMR);
  const double dRecvEnd = static_cast<double>(NowNs() - t0) / 1e9;
  t0 = NowNs();
  for (IVexaPSEndPoint* p : vecPS) g_pHost->FreePS(p);
  for (IVexaMREndPoint* p : vecMR) g_pHost->FreeMR(p);
  fprintf(g_out,
          "\nEnding: the MR endpoint with its %zu registrations %s s; the %zu endpoints %s s.\n",
          nRecv, F2(dRecvEnd).c_str(), vecPS.size() + vecMR.size(),
          F2(static_cast<double>(NowNs() - t0) / 1e9).c_str());
}

// UninitializeDll of a module that has been idle a while, each in a fresh
// process (this program's "stop" mode), in milliseconds. The idle times
// spread over 200 ms, so that the stops meet the worker's idle wait at
// different points of it.
void SectionScaleStop() {
  std::vector<double> v;
  const int nRuns = g_opt.bQuick ? 3 : 8;
  for (int i = 0; i < nRuns; ++i) {
    // Integer steps over the runs: eight give 1,013 ms to 1,188 ms, three give 1,013, 1,079 and
    // 1,146 ms.
    const std::string strIdleMs = std::to_string(1000 + 200 * i / nRuns + 13);
    FILE* p = popen((g_opt.strSelf + " stop " + strIdleMs).c_str(), "r");
    if (p == nullptr) continue;
    // Stays negative if the child prints no number, for example because its module did not start;
    // that run is then left out of the median.
    double d = -1;
    if (fscanf(p, "%lf", &d) == 1 && d >= 0) v.push_back(d);
    pclose(p);
  }
  if (v.empty()) {
    fprintf(g_out, "\nUninitializeDll of an idle module: not measured.\n");
    return;
  }
  std::sort(v.begin(), v.end());
  fprintf(g_out,
          "\nUninitializeDll of an idle module (started, 1.0-1.2 s idle, no endpoints; a fresh "
          "process each, %zu runs): median %s ms, longest %s ms.\n",
          v.size(), F1(Percentile(v, 0.5)).c_str(), F1(v.back()).c_str());
}

// The child side of SectionScaleStop: prints one number of milliseconds, or nothing with exit code
// 1 if the module does not start.
int RunStop(int nIdleMs) {
  FILE* out = FiguresToStdoutLinesToNull();
  CHost host;
  if (!host.Start()) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(nIdleMs));
  const uint64_t t0 = NowNs();
  // Called directly, so that it can be timed alone. The destructor calls it again, which then does
  // nothing because the started flag is cleared.
  host.Stop();
  fprintf(out, "%.3f\n", static_cast<double>(NowNs() - t0) / 1e6);
  fflush(out);
  return 0;
}

void SectionScale() {
  SectionScaleSubscriptions();
  SectionScaleEndpoints();
  if (!IsNats()) SectionScaleStop();
}

// Counts completions, so the section can show how many of its requests did not stay pending.
class CAsynSink : public IAsynSendCallback {
 public:
  void Callback(int32_t, const unsigned char*, uint32_t, void*) override { ++nCalls; }
  std::atomic<size_t> nCalls{0};
};

void SectionMemory() {
  fprintf(g_out, "\n### Memory (%s bus)\n\n", g_opt.strTransport.c_str());
  fprintf(g_out,
          "Growth of the whole process (resident size, and heap in use from mallinfo2).\n\n");
  if (!g_strSubscriptionMemory.empty()) fputs(g_strSubscriptionMemory.c_str(), g_out);
  CAsynSink sink;
  IVexaMREndPoint* p = g_pHost->NewMR();
  std::vector<unsigned char> payload(16, 0x5A);
  const size_t n = 10000;
  malloc_trim(0);
  const long nRss0 = ResidentBytes();
  const size_t nHeap0 = HeapInUse();
  const uint64_t t0 = NowNs();
  size_t nFailed = 0;
  // Nothing in this program registers a receiver for kNobody, so the requests stay open while
  // memory is read.
  for (size_t i = 0; i < n; ++i)
    if (p->AsynSend(kNobody, payload.data(), 16, &sink, nullptr) != VEXAEP_OK) ++nFailed;
  const double dUs = static_cast<double>(NowNs() - t0) / 1000.0 / n;
  const long nRss1 = ResidentBytes();
  const size_t nHeap1 = HeapInUse();
  // The figures are scaled to 10,000 requests. With n = 10,000 the factor is 1; it keeps the
  // wording right if n is changed.
  fprintf(g_out,
          "- 10,000 pending AsynSend requests (16 B, nobody answers): resident size +%.0f KiB, "
          "heap in use +%.0f KiB; %s µs per AsynSend; %zu failed; %zu callbacks before the end\n",
          static_cast<double>(nRss1 - nRss0) / 1024.0 * 10000.0 / n,
          (static_cast<double>(nHeap1) - static_cast<double>(nHeap0)) / 1024.0 * 10000.0 / n,
          F1(dUs).c_str(), nFailed, sink.nCalls.load());
  // The requests may still be pending here. The sink was declared first and is still alive if
  // ending the endpoint calls it.
  g_pHost->FreeMR(p);
}

void SectionBytes() {
  const bool bNats = IsNats();
  fprintf(g_out,
          "\n### Cost per byte (%s bus)\n\n"
          "One message in flight, one subscriber. ns/B is p50 / size; marginal is the slope "
          "from the previous size; the work floor's own ns/B beside it%s.\n\n"
          "| bus | payload | messages | p50 µs | p99 µs | CPU µs/msg | ns/B | marginal ns/B | "
          "work floor ns/B | losses |\n|---|---|---|---|---|---|---|---|---|---|\n",
          g_opt.strTransport.c_str(), bNats ? "" : " (frame, encode, decode, call)");
  const size_t sizes[] = {16, 256, 1024, 4096, 16384, 65536, 262144, 1048576};
  double dPrevP50 = 0;
  size_t cbPrev = 0;
  for (size_t cb : sizes) {
    // Fewer messages as they grow. With --quick the counts become 75, 15, 5 and 5, the last raised
    // from 2.
    size_t n = cb <= 4096 ? 300 : cb <= 65536 ? 60 : cb <= 262144 ? 20 : 10;
    if (g_opt.bQuick) n = std::max<size_t>(n / 4, 5);
    PSResult r = PubSubLatency(cb, 1, n);
    // The slope leaves out the fixed cost of a message: 20 µs at 1,024 bytes and 23 µs at 4,096
    // are 3,000 ns over 3,072 bytes, or 0.98 ns/B. The first size has no predecessor and shows a
    // dash.
    double dMarginal = cbPrev ? (r.dP50 - dPrevP50) * 1000.0 / static_cast<double>(cb - cbPrev) : 0;
    double dWork = WorkFloor(cb);
    fprintf(
        g_out, "| %s | %s | %zu | %s | %s | %s | %s | %s | %s | %s |\n", g_opt.strTransport.c_str(),
        SizeName(cb).c_str(), n, F1(r.dP50).c_str(), F1(r.dP99).c_str(), F1(r.dCpuUs).c_str(),
        F2(r.dP50 * 1000.0 / static_cast<double>(cb)).c_str(), cbPrev ? F2(dMarginal).c_str() : "-",
        dWork > 0 ? F2(dWork * 1000.0 / static_cast<double>(cb)).c_str() : "-", Losses(r).c_str());
    fflush(g_out);
    dPrevP50 = r.dP50;
    cbPrev = cb;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The two child modes are handled before the options, since each starts a module of its own and
  // needs neither rig nor sections.
  if (argc > 1 && strcmp(argv[1], "responder") == 0) return RunResponder();
  if (argc > 1 && strcmp(argv[1], "stop") == 0) return RunStop(argc > 2 ? atoi(argv[2]) : 1000);
  // Used later to start child processes. execl does not search PATH, so over NATS the program has
  // to be started by a path, not by its bare name.
  g_opt.strSelf = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--transport" && i + 1 < argc) {
      g_opt.strTransport = argv[++i];
    } else if (a == "--floor" && i + 1 < argc) {
      g_opt.floor.Load(argv[++i]);
    } else if (a == "--nats" && i + 1 < argc) {
      g_opt.nats.Load(argv[++i]);
    } else if (a == "--scale-max" && i + 1 < argc) {
      g_opt.nScaleMax = static_cast<size_t>(atol(argv[++i]));
    } else if (a == "--quick") {
      g_opt.bQuick = true;
      // Lowers the limit as it stands now: a --scale-max given before --quick is capped at 10,000,
      // one given after it applies in full.
      g_opt.nScaleMax = std::min<size_t>(g_opt.nScaleMax, 10000);
    } else {
      // Whatever is not an option counts as a section name. A name the loop below does not know
      // runs nothing.
      g_opt.vecSections.push_back(a);
    }
  }
  if (g_opt.vecSections.empty())
    g_opt.vecSections = {"latency", "pubsub", "sync", "scale", "memory", "bytes"};

  // Done before the module starts, so the lines it writes from the beginning stay out of the
  // tables.
  g_out = FiguresToStdoutLinesToNull();
  CHost host;
  g_pHost = &host;
  if (!host.Start() || !SetUpRig()) {
    fprintf(g_out, "\nvexa_bench_module: could not start the module on the %s bus\n",
            g_opt.strTransport.c_str());
    return 1;
  }
  PubSubLatency(16, 1, 200);  // warm-up
  // Sections run in the order given, and one named twice runs twice.
  for (const std::string& s : g_opt.vecSections) {
    if (s == "pubsub") SectionPubSub();
    if (s == "pubsub16") SectionPubSub(true);  // 16 B, one topic: a quick look
    if (s == "latency") SectionLatency();
    if (s == "sync") SectionSync();
    if (s == "scale") SectionScale();
    if (s == "bytes") SectionBytes();
    if (s == "memory") SectionMemory();
    if (s == "ping") PubSubLatency(16, 1, 1000);  // for profiles and line counts
    if (s == "flood") {
      // The threads that live across the run are the module's and the bus
      // library's (the publishers are new each run): their processor time
      // per delivered message, busiest first. The busiest is the serial
      // stage, whose time per message is what one operation costs it.
      const std::map<long, uint64_t> mapBefore = ThreadCpuNs();
      const uint64_t t0 = NowNs();
      const PSResult r = PubSubThroughput(16, 4, 1, 10000);
      const double dRunNs = static_cast<double>(NowNs() - t0);
      std::vector<double> vecPerMsgNs;
      // A thread has to be in both readings to count, which leaves out this run's publishers.
      // Threads that used no processor time are dropped too.
      for (const auto& entry : ThreadCpuNs()) {
        auto it = mapBefore.find(entry.first);
        if (it != mapBefore.end() && entry.second > it->second)
          vecPerMsgNs.push_back(static_cast<double>(entry.second - it->second) /
                                static_cast<double>(std::max<size_t>(r.nReceived, 1)));
      }
      // Sorting through reverse iterators puts the largest first.
      std::sort(vecPerMsgNs.rbegin(), vecPerMsgNs.rend());
      std::string strThreads;
      for (size_t i = 0; i < vecPerMsgNs.size() && i < 5; ++i) {
        char sz[64];
        // The percentage is the thread's processor time over the run's wall time: 2,000 ns a
        // message for 40,000 messages in 100 ms is 80 %.
        snprintf(sz, sizeof(sz), "%s%.1f (%.0f %%)", i == 0 ? "" : ", ", vecPerMsgNs[i] / 1000.0,
                 100.0 * vecPerMsgNs[i] * static_cast<double>(r.nReceived) / dRunNs);
        strThreads += sz;
      }
      fprintf(g_out,
              "flood: %.0f delivered/s, %s CPU µs/msg, %s vcsw/msg, losses %s; busiest threads, "
              "µs/msg (busy): %s\n",
              r.dPerSecond, F1(r.dCpuUs).c_str(), F2(r.dVcsw).c_str(), Losses(r).c_str(),
              strThreads.c_str());
    }
    if (s == "syncping") {
      CResponder responder;
      // Declared after the responder but freed by hand below, so the requesting endpoint ends
      // before the responder does.
      std::vector<IVexaMREndPoint*> requesters{g_pHost->NewMR()};
      if (responder.Start()) SyncRun(requesters, 16, 1, 1000);
      g_pHost->FreeMR(requesters[0]);
    }
  }
  // Comes before host goes out of scope, because the rig's endpoints can only be ended while its
  // module is started.
  TearDownRig();
  fflush(g_out);
  return 0;
}
