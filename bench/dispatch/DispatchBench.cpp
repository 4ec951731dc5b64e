// Dispatcher figures: deliveries per second through Dispatch to a subscriber
// that only counts (one and five sinks, 64-byte and 4-KiB payloads), and the
// hand-off latency from Dispatch to the subscriber's entry. The module's log
// lines go to /dev/null; the table goes to the real standard output.
//
// Two load shapes: "flood" dispatches as fast as Dispatch accepts (so the
// 100-record bound per worker and its 100-ms retry step come into play);
// "window" keeps at most 50 records of each sink in flight, below that bound.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/DeliveryTracker.h"
#include "dispatch/ParallelPCQueue.h"
#include "genlib/Base64.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxSinks = 5;

class CCounter : public ISubscribeCallback {
 public:
  ~CCounter() override { CDeliveryTracker::WaitForDeliveries(this); }
  void Callback(const GUID&, unsigned char* pData, uint32_t, void* pContext) override {
    delete[] pData;
    m_anDelivered[reinterpret_cast<uintptr_t>(pContext)].fetch_add(1, std::memory_order_release);
  }
  long Delivered(int nSink) const { return m_anDelivered[nSink].load(std::memory_order_acquire); }
  long Total() const {
    long n = 0;
    for (int i = 0; i < kMaxSinks; ++i) n += Delivered(i);
    return n;
  }
  void Reset() {
    for (auto& n : m_anDelivered) n.store(0);
  }

 private:
  std::atomic<long> m_anDelivered[kMaxSinks] = {};
};

class CLatencyProbe : public ISubscribeCallback {
 public:
  ~CLatencyProbe() override { CDeliveryTracker::WaitForDeliveries(this); }
  void Callback(const GUID&, unsigned char* pData, uint32_t, void*) override {
    m_tEntered.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    delete[] pData;
  }
  std::atomic<Clock::rep> m_tEntered{0};
};

_VEXA_CALLBACK_ITEM MakeItem(DWORD hSink, ISubscribeCallback* pSubscriber, size_t cbPayload,
                             void* pContext) {
  std::vector<BYTE> bytes(cbPayload);
  for (size_t i = 0; i < cbPayload; ++i) bytes[i] = static_cast<BYTE>(i * 7);
  std::wstring wstrText;
  GenLib::Base64EncodeW(bytes.data(), static_cast<DWORD>(bytes.size()), wstrText);
  _VEXA_CALLBACK_ITEM item;
  item.hVexaSink = hSink;
  item.pSubscribeCallback = pSubscriber;
  item.pData = TSharedWText(new WCHAR[wstrText.size() + 1]());
  wstrText.copy(item.pData.get(), wstrText.size());
  item.uiLength = static_cast<DWORD>(wstrText.size());
  item.pContext = pContext;
  return item;
}

// Deliveries per second for nRecords records spread round robin over nSinks.
double Throughput(CParallelPCQueue& dispatch, CCounter& counter, int nSinks, size_t cbPayload,
                  long nRecords, long nWindow) {
  std::vector<_VEXA_CALLBACK_ITEM> items;
  for (int s = 0; s < nSinks; ++s)
    items.push_back(MakeItem(0x100 + s, &counter, cbPayload, reinterpret_cast<void*>(s)));
  counter.Reset();
  std::vector<long> anSent(nSinks, 0);
  const auto tStart = Clock::now();
  for (long i = 0; i < nRecords; ++i) {
    const int s = static_cast<int>(i % nSinks);
    while (nWindow > 0 && anSent[s] - counter.Delivered(s) >= nWindow) std::this_thread::yield();
    if (dispatch.Dispatch(items[s]) == 0) ++anSent[s];
  }
  long nSent = 0;
  for (long n : anSent) nSent += n;
  while (counter.Total() < nSent) std::this_thread::yield();
  const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
  return static_cast<double>(counter.Total()) / dSeconds;
}

// Microseconds from Dispatch to the subscriber's entry, one record at a time.
std::vector<double> Latencies(CParallelPCQueue& dispatch, int nSamples) {
  CLatencyProbe probe;
  const _VEXA_CALLBACK_ITEM item = MakeItem(0x200, &probe, 64, nullptr);
  std::vector<double> adMicros;
  for (int i = 0; i < nSamples; ++i) {
    probe.m_tEntered.store(0);
    const Clock::rep tStart = Clock::now().time_since_epoch().count();
    dispatch.Dispatch(item);
    Clock::rep tEntered = 0;
    while ((tEntered = probe.m_tEntered.load(std::memory_order_acquire)) == 0)
      std::this_thread::yield();
    adMicros.push_back(
        std::chrono::duration<double, std::micro>(Clock::duration(tEntered - tStart)).count());
    CDeliveryTracker::WaitForDeliveries(&probe);
  }
  std::sort(adMicros.begin(), adMicros.end());
  return adMicros;
}

double Percentile(const std::vector<double>& sorted, double dP) {
  return sorted[static_cast<size_t>(dP * (sorted.size() - 1))];
}

}  // namespace

int main() {
  // Module lines to /dev/null, the table to the saved standard output.
  fflush(stdout);
  const int fdTable = dup(1);
  const int fdNull = open("/dev/null", O_WRONLY);
  dup2(fdNull, 1);
  close(fdNull);

  std::vector<std::string> rows;
  char szRow[160];
  {
    CCounter counter;
    CParallelPCQueue dispatch;
    if (dispatch.Initialize() != 0) return 1;
    struct Shape {
      const char* pszName;
      long nRecords;
      long nWindow;
    };
    for (const Shape& shape : {Shape{"window", 40000, 50}, Shape{"flood", 10000, 0}})
      for (int nSinks : {1, 5})
        for (size_t cbPayload : {size_t(64), size_t(4096)}) {
          const double dRate =
              Throughput(dispatch, counter, nSinks, cbPayload, shape.nRecords, shape.nWindow);
          snprintf(szRow, sizeof(szRow), "%-8s %5d %9zu %10ld %14.0f", shape.pszName, nSinks,
                   cbPayload, shape.nRecords, dRate);
          rows.push_back(szRow);
        }
    const std::vector<double> adMicros = Latencies(dispatch, 3000);
    snprintf(szRow, sizeof(szRow),
             "hand-off latency, 64-byte payload, %zu samples: p50 %.1f us, p99 %.1f us",
             adMicros.size(), Percentile(adMicros, 0.50), Percentile(adMicros, 0.99));
    rows.push_back(szRow);
    dispatch.Uninitialize();
  }

  fflush(stdout);
  dup2(fdTable, 1);
  close(fdTable);
  printf("%-8s %5s %9s %10s %14s\n", "load", "sinks", "payload", "records", "deliveries/s");
  for (const std::string& row : rows) printf("%s\n", row.c_str());
  return 0;
}
