/*
 * Holds the one stop request of the process: RequestStop records a signal number and wakes the
 * sleepers, and SleepUntil returns early because of it.
 */
#include "Stop.h"

#include <signal.h>

#include <atomic>

#include "genlib/Mutex.h"

namespace {
std::atomic<int> g_nStopSignal{0};
GenLib::CMutex g_stopLock;  // orders a stop request before the wake-up
GenLib::CCondVar g_stopChanged;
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
    GenLib::CMutexLock guard(g_stopLock);
    int nNone = 0;
    // Succeeds only while the value is 0, so the first signal stays recorded. Holding the lock
    // keeps the change from falling between a sleeper's test and its wait.
    g_nStopSignal.compare_exchange_strong(nNone, nSignal);
  }
  g_stopChanged.SignalAll();
}

bool SleepUntil(std::chrono::steady_clock::time_point tp) {
  GenLib::CMutexLock lock(g_stopLock);
  while (g_nStopSignal.load() == 0) {
    if (!g_stopChanged.WaitUntil(g_stopLock, tp)) return g_nStopSignal.load() == 0;
  }
  return false;
}
