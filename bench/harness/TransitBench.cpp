// Memory in transit: what the heap holds while 1-MiB payloads travel
// through the module, as a host sees it, on the in-process bus.
//
//   vexa_bench_transit [--quick] [--messages N]
//
// This program replaces malloc and its family with counting wrappers over
// glibc's own allocator (no allocator setting is changed), and mmap/munmap
// with counting wrappers over the system calls (anonymous mappings made
// through the C library's call: buffers that take pages of their own; the
// allocator's and the threads' own mappings do not go through it), so it
// knows the bytes live at every instant:
// - stream: resident growth (VmRSS, VmHWM from /proc/self/status) and heap
//   growth over N publications of 1 MiB, one in flight, from a freshly
//   started module; then the same for N SyncSend requests of 1 MiB answered
//   with 1 MiB;
// - peak: the most bytes live at once above the level before, per message,
//   for publish -> subscriber and SyncSend -> reply, and each block of
//   64 KiB or more made on the way (size, thread, when made and freed);
// - burst: N publications back to back, deliveries queued behind.
// Every delivery and reply is checked byte for byte. VEXA_BENCH_LIB names
// another build's lib folder (BenchHost.h), for before/after figures.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.h"
#include "Host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXA_TRANSIT_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_TRANSIT_COUNTS 0
#else
#define VEXA_TRANSIT_COUNTS 1
#endif
#else
#define VEXA_TRANSIT_COUNTS 1
#endif

// ---- the counting allocator ----

namespace {

std::atomic<long long> g_llLive{0};
std::atomic<long long> g_llPeak{0};

// Blocks of at least kBigBlock bytes, made or freed while tracing.
constexpr size_t kBigBlock = 64 * 1024;
constexpr size_t kMaxEvents = 512;
struct BlockEvent {
  const void* p;
  size_t cb;
  long nTid;
  uint64_t tNs;
  bool bMade;
};
BlockEvent g_aEvents[kMaxEvents];
std::atomic<size_t> g_nEvents{0};
std::atomic<bool> g_bTrace{false};

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

void Note(const void* p, size_t cb, bool bMade) {
  if (cb < kBigBlock || !g_bTrace.load(std::memory_order_relaxed)) return;
  size_t i = g_nEvents.fetch_add(1);
  if (i < kMaxEvents) g_aEvents[i] = BlockEvent{p, cb, Tid(), vexa_bench::NowNs(), bMade};
}

[[maybe_unused]] void Made(void* p) {
  if (p == nullptr) return;
  const size_t cb = malloc_usable_size(p);
  const long long ll = g_llLive.fetch_add(static_cast<long long>(cb)) + static_cast<long long>(cb);
  long long llPeak = g_llPeak.load(std::memory_order_relaxed);
  while (ll > llPeak && !g_llPeak.compare_exchange_weak(llPeak, ll)) {
  }
  Note(p, cb, true);
}

[[maybe_unused]] void Freed(void* p) {
  if (p == nullptr) return;
  const size_t cb = malloc_usable_size(p);
  g_llLive.fetch_sub(static_cast<long long>(cb));
  Note(p, cb, false);
}

}  // namespace

#if VEXA_TRANSIT_COUNTS
namespace {

// Anonymous mappings made through mmap and not yet unmapped: address and
// length, so that munmap takes back what mmap counted (a fixed table: a
// program with more live mappings than this is not counted beyond it).
constexpr size_t kMaxMappings = 1024;
struct Mapping {
  std::atomic<uintptr_t> p{0};
  size_t cb = 0;
};
Mapping g_aMappings[kMaxMappings];

void Mapped(void* p, size_t cb) {
  for (Mapping& m : g_aMappings) {
    uintptr_t uFree = 0;
    if (m.p.load() == 0 && m.p.compare_exchange_strong(uFree, 1)) {
      m.cb = cb;
      m.p.store(reinterpret_cast<uintptr_t>(p));
      const long long ll =
          g_llLive.fetch_add(static_cast<long long>(cb)) + static_cast<long long>(cb);
      long long llPeak = g_llPeak.load(std::memory_order_relaxed);
      while (ll > llPeak && !g_llPeak.compare_exchange_weak(llPeak, ll)) {
      }
      Note(p, cb, true);
      return;
    }
  }
}

void Unmapped(void* p) {
  const uintptr_t u = reinterpret_cast<uintptr_t>(p);
  for (Mapping& m : g_aMappings) {
    uintptr_t uExpected = u;
    if (m.p.load() == u && m.p.compare_exchange_strong(uExpected, 1)) {
      const size_t cb = m.cb;
      m.p.store(0);
      g_llLive.fetch_sub(static_cast<long long>(cb));
      Note(p, cb, false);
      return;
    }
  }
}

}  // namespace

// Visible to the loaded libraries whatever the build's default visibility.
#define VEXA_TRANSIT_EXPORT __attribute__((visibility("default")))

extern "C" {
VEXA_TRANSIT_EXPORT void* mmap(void* pAddr, size_t cb, int nProt, int nFlags, int fd, off_t off) {
  void* p = reinterpret_cast<void*>(syscall(SYS_mmap, pAddr, cb, nProt, nFlags, fd, off));
  if (p != MAP_FAILED && (nFlags & MAP_ANONYMOUS) != 0) Mapped(p, cb);
  return p;
}
VEXA_TRANSIT_EXPORT int munmap(void* pAddr, size_t cb) {
  Unmapped(pAddr);
  return static_cast<int>(syscall(SYS_munmap, pAddr, cb));
}

void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

VEXA_TRANSIT_EXPORT void* malloc(size_t cb) {
  void* p = __libc_malloc(cb);
  Made(p);
  return p;
}
VEXA_TRANSIT_EXPORT void free(void* p) {
  Freed(p);
  __libc_free(p);
}
VEXA_TRANSIT_EXPORT void* calloc(size_t n, size_t cb) {
  void* p = __libc_calloc(n, cb);
  Made(p);
  return p;
}
VEXA_TRANSIT_EXPORT void* realloc(void* p, size_t cb) {
  if (p == nullptr) return malloc(cb);
  const size_t cbOld = malloc_usable_size(p);
  void* q = __libc_realloc(p, cb);
  if (q != nullptr || cb == 0) {
    g_llLive.fetch_sub(static_cast<long long>(cbOld));
    Note(p, cbOld, false);
    Made(q);
  }
  return q;
}
VEXA_TRANSIT_EXPORT void* memalign(size_t align, size_t cb) {
  void* p = __libc_memalign(align, cb);
  Made(p);
  return p;
}
VEXA_TRANSIT_EXPORT void* aligned_alloc(size_t align, size_t cb) { return memalign(align, cb); }
VEXA_TRANSIT_EXPORT int posix_memalign(void** pp, size_t align, size_t cb) {
  void* p = memalign(align, cb);
  if (p == nullptr) return 12;  // ENOMEM
  *pp = p;
  return 0;
}
VEXA_TRANSIT_EXPORT void* valloc(size_t cb) {
  return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), cb);
}
VEXA_TRANSIT_EXPORT void* pvalloc(size_t cb) {
  const size_t cbPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return memalign(cbPage, (cb + cbPage - 1) / cbPage * cbPage);
}
}
#endif

using namespace vexa_bench;

namespace {

const GUID kTopic = {0xD0000001u, 0x1, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};
const GUID kService = {0xD0000002u, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr size_t kPayload = 1u << 20;

FILE* g_out = nullptr;
CHost* g_pHost = nullptr;

long long Live() { return g_llLive.load(); }
void ResetPeak() { g_llPeak.store(g_llLive.load()); }
long long Peak() { return g_llPeak.load(); }

// kB of a /proc/self/status line ("VmRSS:", "VmHWM:").
long StatusKiB(const char* pszKey) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char sz[256];
  long n = 0;
  const size_t cchKey = strlen(pszKey);
  while (fgets(sz, sizeof(sz), f) != nullptr) {
    if (strncmp(sz, pszKey, cchKey) == 0) {
      n = atol(sz + cchKey);
      break;
    }
  }
  fclose(f);
  return n;
}

// Waits until the live bytes stay the same for 20 ms (what a message left
// behind is released), at most 3 s.
void Settle() {
  long long llLast = Live();
  auto tStable = Clock::now();
  const auto tEnd = tStable + std::chrono::seconds(3);
  while (Clock::now() < tEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long long ll = Live();
    if (ll != llLast) {
      llLast = ll;
      tStable = Clock::now();
    } else if (Clock::now() - tStable > std::chrono::milliseconds(20)) {
      return;
    }
  }
}

// The payload of message nSeq: every byte depends on its place and the number.
void Fill(std::vector<unsigned char>& v, uint32_t nSeq) {
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<unsigned char>((i * 131u + nSeq * 7u + (i >> 12)) & 0xFF);
}
bool Matches(const unsigned char* p, size_t cb, uint32_t nSeq) {
  if (cb != kPayload) return false;
  for (size_t i = 0; i < cb; ++i)
    if (p[i] != static_cast<unsigned char>((i * 131u + nSeq * 7u + (i >> 12)) & 0xFF)) return false;
  return true;
}

// Counts deliveries and checks each against the message it should be.
class CCheckingSub : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char* pData, uint32_t dwDataLen, void*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Matches(pData, dwDataLen, m_nNext)) ++m_nBad;
    ++m_nNext;
    m_cv.notify_all();
  }
  // Waits for delivery number n (counted from 1), at most 10 s.
  bool WaitFor(uint32_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_nNext >= n; });
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint32_t m_nNext = 0;
  size_t m_nBad = 0;
};

// Replies to each request with its own payload, from inside the handler.
class CEchoHandler : public IReceiveCallback {
 public:
  void Callback(const GUID&, const unsigned char* pData, uint32_t dwDataLen, void* pReplyCtx,
                void*) override {
    if (pReplyCtx != nullptr && pEndPoint->Reply(0, pData, dwDataLen, pReplyCtx) != VEXAEP_OK)
      ++nFailed;
  }
  IVexaMREndPoint* pEndPoint = nullptr;
  std::atomic<size_t> nFailed{0};
};

struct Rig {
  IVexaPSEndPoint* pPublisher = nullptr;
  IVexaPSEndPoint* pSubscriber = nullptr;
  IVexaMREndPoint* pRequester = nullptr;
  IVexaMREndPoint* pResponder = nullptr;
  CCheckingSub sub;
  CEchoHandler echo;
  std::vector<unsigned char> payload = std::vector<unsigned char>(kPayload);
  uint32_t nSent = 0;    // publications
  uint32_t nAsked = 0;   // SyncSend requests
  size_t nFailed = 0;    // calls that did not return 0, deliveries that did not come
  size_t nBadReply = 0;  // replies not byte-exact
};
bool SetUp(Rig& rig) {
  rig.pPublisher = g_pHost->NewPS();
  rig.pSubscriber = g_pHost->NewPS();
  rig.pRequester = g_pHost->NewMR();
  rig.pResponder = g_pHost->NewMR();
  if (!rig.pPublisher || !rig.pSubscriber || !rig.pRequester || !rig.pResponder) return false;
  rig.echo.pEndPoint = rig.pResponder;
  return rig.pSubscriber->Subscribe(kTopic, &rig.sub, nullptr) == VEXAEP_OK &&
         rig.pResponder->Receive(kService, &rig.echo, nullptr) == VEXAEP_OK;
}

void TearDown(Rig& rig) {
  g_pHost->FreePS(rig.pPublisher);
  g_pHost->FreePS(rig.pSubscriber);
  g_pHost->FreeMR(rig.pRequester);
  g_pHost->FreeMR(rig.pResponder);
}

// One publication, waited for at the subscriber.
void PublishOne(Rig& rig) {
  Fill(rig.payload, rig.nSent);
  if (rig.pPublisher->Publish(kTopic, rig.payload.data(), kPayload) != VEXAEP_OK) {
    ++rig.nFailed;
    return;
  }
  ++rig.nSent;
  if (!rig.sub.WaitFor(rig.nSent)) ++rig.nFailed;
}

// One SyncSend answered with the same bytes; the reply released.
void RequestOne(Rig& rig) {
  Fill(rig.payload, rig.nAsked);
  VEXAEP_RESULT nReplyRet = -1;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  if (rig.pRequester->SyncSend(kService, rig.payload.data(), kPayload, &nReplyRet, &pReply,
                               &dwReplyLen, 10000) != VEXAEP_OK ||
      nReplyRet != 0) {
    ++rig.nFailed;
  } else if (!Matches(pReply, dwReplyLen, rig.nAsked)) {
    ++rig.nBadReply;
  }
  if (pReply != nullptr) rig.pRequester->Release(pReply);
  ++rig.nAsked;
}

std::string MiB(double cb) {
  char sz[32];
  snprintf(sz, sizeof(sz), "%.2f", cb / (1024.0 * 1024.0));
  return sz;
}

std::string Times(double cb) {
  char sz[32];
  snprintf(sz, sizeof(sz), "%.2fx", cb / static_cast<double>(kPayload));
  return sz;
}

struct StreamFigures {
  long nRssKiB = 0, nHwmKiB = 0;
  long long llHeap = 0, llPeak = 0;
};

// The live bytes before the first large message.
long long g_llFresh = -1;

StreamFigures Stream(Rig& rig, size_t n, bool bRequests) {
  Settle();
  const long nRss0 = StatusKiB("VmRSS:");
  const long nHwm0 = StatusKiB("VmHWM:");
  const long long llLive0 = Live();
  if (g_llFresh < 0) g_llFresh = llLive0;
  ResetPeak();
  for (size_t i = 0; i < n; ++i) bRequests ? RequestOne(rig) : PublishOne(rig);
  Settle();
  StreamFigures f;
  f.nRssKiB = StatusKiB("VmRSS:") - nRss0;
  f.nHwmKiB = StatusKiB("VmHWM:") - nHwm0;
  // Kept between messages: what is live now that was not before the first one.
  f.llHeap = Live() - g_llFresh;
  f.llPeak = Peak() - llLive0;
  return f;
}

struct PeakFigures {
  std::vector<double> vecPeak;        // bytes above the level before, per message
  std::vector<BlockEvent> vecBlocks;  // of the last message
  uint64_t tStart = 0;
};

PeakFigures Peaks(Rig& rig, size_t n, bool bRequests) {
  PeakFigures f;
  for (size_t i = 0; i < n; ++i) {
    Settle();
    const bool bLast = i + 1 == n;
    if (bLast) {
      g_nEvents.store(0);
      f.tStart = NowNs();
      g_bTrace.store(true);
    }
    const long long llBase = Live();
    ResetPeak();
    bRequests ? RequestOne(rig) : PublishOne(rig);
    Settle();
    f.vecPeak.push_back(static_cast<double>(Peak() - llBase));
    if (bLast) {
      g_bTrace.store(false);
      const size_t nEvents = std::min(g_nEvents.load(), kMaxEvents);
      f.vecBlocks.assign(g_aEvents, g_aEvents + nEvents);
    }
  }
  return f;
}

// The blocks of one message: size, thread, made and freed (ms from the call).
void PrintBlocks(const PeakFigures& f) {
  fprintf(g_out,
          "\n| block | bytes | made on thread | made at ms | freed at ms | lived ms |\n"
          "|---|---|---|---|---|---|\n");
  std::vector<long> vecThreads{static_cast<long>(getpid())};
  auto threadNo = [&](long nTid) {
    for (size_t i = 0; i < vecThreads.size(); ++i)
      if (vecThreads[i] == nTid) return i;
    vecThreads.push_back(nTid);
    return vecThreads.size() - 1;
  };
  size_t nBlock = 0;
  for (size_t i = 0; i < f.vecBlocks.size(); ++i) {
    const BlockEvent& e = f.vecBlocks[i];
    if (!e.bMade) continue;
    const BlockEvent* pFree = nullptr;
    for (size_t j = i + 1; j < f.vecBlocks.size() && pFree == nullptr; ++j)
      if (!f.vecBlocks[j].bMade && f.vecBlocks[j].p == e.p) pFree = &f.vecBlocks[j];
    const double dMade = static_cast<double>(e.tNs - f.tStart) / 1e6;
    const size_t nThread = threadNo(e.nTid);
    if (pFree != nullptr) {
      const double dFreed = static_cast<double>(pFree->tNs - f.tStart) / 1e6;
      fprintf(g_out, "| %zu | %zu | %s | %.2f | %.2f (thread %zu) | %.2f |\n", ++nBlock, e.cb,
              nThread == 0 ? "host" : ("T" + std::to_string(nThread)).c_str(), dMade, dFreed,
              threadNo(pFree->nTid), dFreed - dMade);
    } else {
      fprintf(g_out, "| %zu | %zu | %s | %.2f | kept | - |\n", ++nBlock, e.cb,
              nThread == 0 ? "host" : ("T" + std::to_string(nThread)).c_str(), dMade);
    }
  }
  size_t nOlder = 0;
  for (const BlockEvent& e : f.vecBlocks) {
    if (e.bMade) continue;
    bool bMadeHere = false;
    for (const BlockEvent& m : f.vecBlocks)
      if (m.bMade && m.p == e.p && m.tNs <= e.tNs) bMadeHere = true;
    if (!bMadeHere) ++nOlder;
  }
  fprintf(g_out,
          "\nThreads numbered in order of appearance (host = the calling thread); %zu block(s) "
          "made before the message were freed during it.\n",
          nOlder);
}

// sf.llHeap is what stays live from one message to the next (the module
// and the bus library keep it between messages); counted on top of the peak
// above the level before, it gives every byte of one message at once, even
// when what the previous message left is released during the next one.
void Report(const char* pszName, size_t nMessages, StreamFigures sf, PeakFigures pf) {
  std::vector<double> v = pf.vecPeak;
  const double dP50 = Percentile(v, 0.5);
  const double dMax = v.empty() ? 0 : v.back();
  const double dKept = static_cast<double>(sf.llHeap);
  const double dRss = static_cast<double>(sf.nRssKiB) * 1024.0;
  fprintf(g_out, "| %s | %zu | %s (%s) | %s (%s) | %s | %s (%s) | %s | %s | %s |\n", pszName,
          nMessages, MiB(dP50).c_str(), Times(dP50).c_str(), MiB(dMax).c_str(), Times(dMax).c_str(),
          MiB(dKept).c_str(), MiB(dMax + dKept).c_str(), Times(dMax + dKept).c_str(),
          MiB(dRss).c_str(), MiB(static_cast<double>(sf.nHwmKiB) * 1024.0).c_str(),
          dMax + dKept > 0 ? Times(dRss / (dMax + dKept) * kPayload).c_str() : "-");
}

}  // namespace

int main(int argc, char** argv) {
  size_t nStream = 200;
  size_t nPeaks = 20;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      nStream = 50;
      nPeaks = 5;
    } else if (strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
      nStream = static_cast<size_t>(atol(argv[++i]));
    }
  }
  g_out = FiguresToStdoutLinesToNull();
  fprintf(g_out, "\n### Memory in transit, 1 MiB payloads (in-process bus)\n\n");
  if (!VEXA_TRANSIT_COUNTS) {
    fprintf(g_out, "Not measured: a sanitizer build keeps its own allocator.\n");
    return 0;
  }
  CHost host;
  g_pHost = &host;
  Rig rig;
  if (!host.Start() || !SetUp(rig)) {
    fprintf(g_out, "vexa_bench_transit: could not start the module\n");
    return 1;
  }
  fprintf(
      g_out,
      "Module: %s. Heap counted by replacing malloc in this program (glibc's allocator "
      "underneath, its settings untouched). Peak: the most bytes live at once above the "
      "level before the call, per message, one message in flight (p50 and max over %zu). "
      "Resident and heap growth: over %zu messages one after the other, from a freshly "
      "started module (requests after the publications). Kept between messages: the heap "
      "live after the stream that was not before the first large message, what stays "
      "from one message to the next.\n\n",
      getenv("VEXA_BENCH_LIB") != nullptr ? BenchLibDir().c_str() : "from this build's lib folder",
      nPeaks, nStream);

  const StreamFigures sfPub = Stream(rig, nStream, false);
  const StreamFigures sfReq = Stream(rig, nStream, true);
  const PeakFigures pfPub = Peaks(rig, nPeaks, false);
  const PeakFigures pfReq = Peaks(rig, nPeaks, true);

  fprintf(g_out,
          "| path | messages | peak p50 MiB (x payload) | peak max MiB (x payload) | kept "
          "between messages MiB | peak max + kept MiB (x payload) | VmRSS growth MiB | VmHWM "
          "growth MiB | resident growth / (peak max + kept) |\n"
          "|---|---|---|---|---|---|---|---|---|\n");
  Report("publish -> subscriber", nStream, sfPub, pfPub);
  Report("SyncSend -> reply", nStream, sfReq, pfReq);

  // Back to back: the worker runs ahead of the deliveries.
  Settle();
  const long long llBurst0 = Live();
  const long nBurstRss0 = StatusKiB("VmRSS:");
  ResetPeak();
  const uint32_t nFirst = rig.nSent;
  const size_t nBurst = nStream / 4;
  for (size_t i = 0; i < nBurst; ++i) {
    Fill(rig.payload, rig.nSent);
    if (rig.pPublisher->Publish(kTopic, rig.payload.data(), kPayload) != VEXAEP_OK)
      ++rig.nFailed;
    else
      ++rig.nSent;
  }
  if (!rig.sub.WaitFor(rig.nSent)) ++rig.nFailed;
  Settle();
  fprintf(g_out,
          "\nBack to back: %zu publications (from #%u) without waiting for their deliveries: "
          "heap peak %s MiB above the level before (%s), resident growth %s MiB.\n",
          nBurst, nFirst, MiB(static_cast<double>(Peak() - llBurst0)).c_str(),
          Times(static_cast<double>(Peak() - llBurst0)).c_str(),
          MiB(static_cast<double>(StatusKiB("VmRSS:") - nBurstRss0) * 1024.0).c_str());

  fprintf(g_out, "\nBlocks of 64 KiB or more during one publication (the last one measured):\n");
  PrintBlocks(pfPub);
  fprintf(g_out, "\nThe same for one SyncSend of 1 MiB answered with 1 MiB:\n");
  PrintBlocks(pfReq);
  {
    std::lock_guard<std::mutex> lock(rig.sub.m_mutex);
    fprintf(g_out,
            "\nChecks: %u publications, %u deliveries, %zu not byte-exact; %u requests, %zu "
            "replies not byte-exact; %zu calls failed or timed out; %zu replies refused.\n",
            rig.nSent, rig.sub.m_nNext, rig.sub.m_nBad, rig.nAsked, rig.nBadReply, rig.nFailed,
            rig.echo.nFailed.load());
  }
  TearDown(rig);
  fflush(g_out);
  return 0;
}
