#include "Stop.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::atomic<int> g_nStopSignal{0};
std::mutex g_stopLock;
std::condition_variable g_stopChanged;
}  // namespace

int StopSignal() { return g_nStopSignal.load(); }

const char* StopSignalName() {
  switch (g_nStopSignal.load()) {
    case 0:
      return "no signal";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

void RequestStop(int nSignal) {
  {
    std::lock_guard<std::mutex> guard(g_stopLock);
    int nNone = 0;
    g_nStopSignal.compare_exchange_strong(nNone, nSignal);
  }
  g_stopChanged.notify_all();
}

bool SleepUntil(std::chrono::steady_clock::time_point tp) {
  std::unique_lock<std::mutex> lock(g_stopLock);
  return !g_stopChanged.wait_until(lock, tp, [] { return g_nStopSignal.load() != 0; });
}
