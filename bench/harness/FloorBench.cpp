// Baselines measured in the same run as the module, and the log call:
//   - work floor: what one publication costs without any bus or thread,
//     with the module's own routines: frame (8-byte header into a shared
//     buffer), Base64-encode to wide text, copy the text one byte per
//     character (as the delivery intake does), decode it in one pass into a
//     zero-filled buffer (as the dispatcher does), check the frame, call a
//     subscriber through its interface;
//   - hand-off floor: a chain of plain condition-variable hand-offs through
//     5 threads (publish to subscriber: requester, proxy worker, bus
//     delivery thread, transfer thread, dispatcher worker) and 10 threads
//     (a SyncSend round trip crosses about twice that), one message in
//     flight;
//   - throughput floor: the module's threads, queues and waits with none
//     of its work (PipelineFloor.h), publishers back to back;
//   - the log call (LogBench.h).
// Prints Markdown sections; with --out FILE also writes "key value" lines
// for the module program's ratios.
//
//   vexa_bench_floor [--out FILE] [--quick] [--log-only | --work-only]
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Common.h"
#include "LogBench.h"
#include "PipelineFloor.h"
#include "diag/TraceLog.h"
#include "endpoints/Envelope.h"
#include "genlib/Base64.h"
#include "vexaep/vexaep.h"

using namespace vexa_bench;

namespace {

FILE* g_out = nullptr;
FILE* g_fig = nullptr;
bool g_bQuick = false;

void Figure(const std::string& k, double v) {
  if (g_fig != nullptr) fprintf(g_fig, "%s %.4f\n", k.c_str(), v);
}

class CCheckingSub : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char* pData, uint32_t dwDataLen, void*) override {
    if (dwDataLen != cbExpected || pData[0] != 0x5A) ++nBad;
    ++nCalls;
  }
  uint32_t cbExpected = 0;
  size_t nCalls = 0, nBad = 0;
};

// One publication's work in one thread, as the module does it; false on
// any failure.
bool WorkOnce(const std::vector<unsigned char>& payload, ISubscribeCallback* pSub) {
  GenLib::TSharedBytes spMsg;
  DWORD dwMsgLen = 0;
  if (Envelope::BuildShort(Envelope::MSGTYPE_PUBLISH, payload.data(),
                           static_cast<DWORD>(payload.size()), &spMsg, &dwMsgLen) != 0)
    return false;
  GenLib::TTransitWText wstrText;
  if (GenLib::Base64EncodeW(spMsg.get(), dwMsgLen, wstrText) != 0) return false;
  spMsg.reset();
  // The intake's copy of the delivered text, one byte per character.
  std::shared_ptr<char[]> spDelivered = GenLib::MakeSharedTransit<char>(wstrText.size() + 1);
  if (spDelivered == nullptr) return false;
  GenLib::Base64BytesFromWide(wstrText.c_str(), wstrText.size(), spDelivered.get());
  // The dispatcher's one decode into a zero-filled buffer of the most the
  // text can hold.
  const size_t cchText = wstrText.size();
  DWORD dwLen = static_cast<DWORD>((static_cast<uint64_t>(cchText) * 6 + 7) / 8);
  BYTE* pBuf = new (std::nothrow) BYTE[static_cast<size_t>(dwLen) + 1]();
  if (pBuf == nullptr) return false;
  bool bOk = GenLib::Base64DecodeBytes(spDelivered.get(), cchText, &pBuf, &dwLen) == 0;
  spDelivered.reset();
  Envelope::_VEXA_SHORT_MSG msg{};
  if (bOk) bOk = Envelope::ParseShort(pBuf, dwLen, &msg);
  static const GUID kTopic = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  if (bOk) pSub->Callback(kTopic, msg.pData, msg.dwDataLen, nullptr);
  delete[] pBuf;
  return bOk;
}

void SectionWorkFloor() {
  fprintf(g_out,
          "\n### Work floor (one thread, no bus)\n\n"
          "Frame, encode, copy the text as bytes, decode, check, call: the work of one "
          "publication with the module's own routines.\n\n"
          "| payload | µs/msg | ns/B | failed |\n|---|---|---|---|\n");
  const size_t sizes[] = {16, 256, 1024, 4096, 16384, 65536, 262144, 1048576};
  for (size_t cb : sizes) {
    std::vector<unsigned char> payload(cb, 0x5A);
    CCheckingSub sub;
    sub.cbExpected = static_cast<uint32_t>(cb);
    size_t nFailed = 0;
    for (int i = 0; i < 3; ++i) WorkOnce(payload, &sub);
    sub.nCalls = 0;
    // About 0.15 s per size.
    size_t n = std::max<size_t>(static_cast<size_t>(3e7 / static_cast<double>(cb + 200)), 20);
    if (g_bQuick) n = std::max<size_t>(n / 4, 5);
    uint64_t t0 = NowNs();
    for (size_t i = 0; i < n; ++i)
      if (!WorkOnce(payload, &sub)) ++nFailed;
    double dUs = static_cast<double>(NowNs() - t0) / 1000.0 / static_cast<double>(n);
    nFailed += sub.nBad + (n - std::min(n, sub.nCalls));
    Figure("work_us_" + std::to_string(cb), dUs);
    fprintf(g_out, "| %s | %.2f | %.2f | %zu |\n", SizeName(cb).c_str(), dUs,
            dUs * 1000.0 / static_cast<double>(cb), nFailed);
  }
}

// A chain of threads; stage i waits for its slot and passes the stamp on.
class CChain {
 public:
  explicit CChain(size_t nThreads) : m_vecStage(nThreads) {
    for (size_t i = 1; i < nThreads; ++i) m_vecThreads.emplace_back([this, i] { Run(i); });
  }
  ~CChain() {
    for (size_t s = 1; s < m_vecStage.size(); ++s) Post(s, kStop);
    for (auto& t : m_vecThreads) t.join();
  }
  // Latency in µs from stage 0 to the last stage.
  double Once() {
    Post(1, NowNs());
    std::unique_lock<std::mutex> lock(m_mutexDone);
    m_cvDone.wait(lock, [&] { return m_bDone; });
    m_bDone = false;
    return m_dLastUs;
  }

 private:
  static constexpr uint64_t kStop = ~0ull;
  struct Stage {
    std::mutex mutex;
    std::condition_variable cv;
    bool bFull = false;
    uint64_t nStamp = 0;
  };
  void Post(size_t i, uint64_t nStamp) {
    Stage& st = m_vecStage[i];
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      st.nStamp = nStamp;
      st.bFull = true;
    }
    st.cv.notify_one();
  }
  void Run(size_t i) {
    Stage& st = m_vecStage[i];
    for (;;) {
      uint64_t nStamp;
      {
        std::unique_lock<std::mutex> lock(st.mutex);
        st.cv.wait(lock, [&] { return st.bFull; });
        st.bFull = false;
        nStamp = st.nStamp;
      }
      if (nStamp == kStop) return;
      if (i + 1 < m_vecStage.size()) {
        Post(i + 1, nStamp);
        continue;
      }
      double dUs = static_cast<double>(NowNs() - nStamp) / 1000.0;
      {
        std::lock_guard<std::mutex> lock(m_mutexDone);
        m_dLastUs = dUs;
        m_bDone = true;
      }
      m_cvDone.notify_one();
    }
  }
  std::vector<Stage> m_vecStage;
  std::vector<std::thread> m_vecThreads;
  std::mutex m_mutexDone;
  std::condition_variable m_cvDone;
  bool m_bDone = false;
  double m_dLastUs = 0;
};

void SectionHandOff() {
  fprintf(g_out,
          "\n### Hand-off floor (condition-variable chain, one message in flight)\n\n"
          "| threads | hand-offs | messages | p50 µs | p99 µs | CPU µs/msg | vcsw/msg |\n"
          "|---|---|---|---|---|---|---|\n");
  const size_t chains[] = {5, 10};
  for (size_t nThreads : chains) {
    CChain chain(nThreads);
    for (int i = 0; i < 50; ++i) chain.Once();
    size_t n = g_bQuick ? 500 : 3000;
    std::vector<double> lat;
    const Usage u0 = Usage::Now();
    for (size_t i = 0; i < n; ++i) lat.push_back(chain.Once());
    const Usage du = Usage::Now() - u0;
    double p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99);
    Figure("handoff" + std::to_string(nThreads) + "_p50_us", p50);
    Figure("handoff" + std::to_string(nThreads) + "_p99_us", p99);
    fprintf(g_out, "| %zu | %zu | %zu | %.1f | %.1f | %.1f | %.2f |\n", nThreads, nThreads - 1, n,
            p50, p99, du.dCpuUs / static_cast<double>(n),
            static_cast<double>(du.nVcsw) / static_cast<double>(n));
  }
}

void SectionPipeline() {
  fprintf(g_out,
          "\n### Throughput floor (the module's threads and waits, no module work)\n\n"
          "Publishing threads back to back; each publication crosses a completion event, "
          "the proxy's queue and worker, a delivery thread, the dispatcher's queue and "
          "transfer thread and one dispatcher worker, as in the module, with nothing else "
          "done. CPU and voluntary context switches of the whole process per message. "
          "Waits: blocking at once, as first measured; or a moment without sleeping first, "
          "as the proxy's requesters now wait for their records.\n\n"
          "| publishers | waits | messages | delivered/s | CPU µs/msg | vcsw/msg | lost |\n"
          "|---|---|---|---|---|---|---|\n");
  const size_t nPerPublisherTotal = g_bQuick ? 4000 : 16000;
  for (bool bSpin : {false, true}) {
    for (size_t nPublishers : {static_cast<size_t>(1), static_cast<size_t>(4)}) {
      RunPipelineFloor(nPublishers, 200, bSpin);  // warm-up
      // The median of three runs by delivered/s.
      std::vector<PipelineFloorResult> vecRuns;
      for (int i = 0; i < 3; ++i)
        vecRuns.push_back(RunPipelineFloor(nPublishers, nPerPublisherTotal / nPublishers, bSpin));
      std::sort(vecRuns.begin(), vecRuns.end(),
                [](const PipelineFloorResult& a, const PipelineFloorResult& b) {
                  return a.dDeliveredPerSec < b.dDeliveredPerSec;
                });
      const PipelineFloorResult& r = vecRuns[1];
      const std::string strKey =
          "pipeline" + std::to_string(nPublishers) + (bSpin ? std::string("_spin") : "");
      Figure(strKey + "_per_sec", r.dDeliveredPerSec);
      Figure(strKey + "_cpu_us", r.dCpuUsPerMsg);
      fprintf(g_out, "| %zu | %s | %zu | %.0f | %.1f | %.2f | %zu |\n", nPublishers,
              bSpin ? "spin first" : "block", nPerPublisherTotal, r.dDeliveredPerSec,
              r.dCpuUsPerMsg, r.dVcswPerMsg, r.nLost);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string strOut;
  bool bLogOnly = false, bWorkOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) strOut = argv[++i];
    if (strcmp(argv[i], "--quick") == 0) g_bQuick = true;
    if (strcmp(argv[i], "--log-only") == 0) bLogOnly = true;
    if (strcmp(argv[i], "--work-only") == 0) bWorkOnly = true;
  }
  g_out = FiguresToStdoutLinesToNull();
  if (!strOut.empty()) g_fig = fopen(strOut.c_str(), "w");
  if (!bLogOnly) SectionWorkFloor();
  if (!bLogOnly && !bWorkOnly) SectionHandOff();
  if (!bLogOnly && !bWorkOnly) SectionPipeline();
  if (!bWorkOnly) SectionLog(g_out, g_fig, g_bQuick);
  if (g_fig != nullptr) fclose(g_fig);
  fclose(g_out);
  return 0;
}
