// POSIX: SIGINT and SIGTERM are blocked in every thread and taken by one
// watcher thread with sigwait; it records the first and ends the process on
// the second. Threads started later (the module's) inherit the blocked mask.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Stop.h"

namespace {
std::thread g_watcher;
std::atomic<bool> g_bUnwatching{false};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Watch() {
  sigset_t set = StopSet();
  for (;;) {
    int nSignal = 0;
    if (sigwait(&set, &nSignal) != 0 || g_bUnwatching.load()) return;
    if (StopSignal() != 0) {
      static const char kForced[] = "vexahost: second signal, ending at once\n";
      ssize_t nIgnored = write(2, kForced, sizeof(kForced) - 1);
      (void)nIgnored;
      _exit(128 + nSignal);
    }
    RequestStop(nSignal);
  }
}
}  // namespace

bool WatchStopSignals() {
  sigset_t set = StopSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    g_watcher = std::thread(Watch);
  } catch (...) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

void UnwatchStopSignals() {
  if (!g_watcher.joinable()) return;
  // The watcher takes this signal, sees the flag and ends.
  g_bUnwatching.store(true);
  pthread_kill(g_watcher.native_handle(), SIGTERM);
  g_watcher.join();
}
