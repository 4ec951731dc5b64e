// The platform layer's waitable objects on their own: what one call costs
// when nobody waits (the module's queues, events and mutexes make a few
// dozen such calls per message), alone and with four threads calling at
// once on objects of their own, and what a hand-off between two threads
// costs through two auto-reset events next to the same hand-off through a
// plain condition variable.
//
//   vexa_bench_sync [--quick]
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Common.h"
#include "compat/win32.h"

using namespace vexa_bench;

namespace {

bool g_bQuick = false;
std::atomic<size_t> g_nFailed{0};

void Check(bool b) {
  if (!b) ++g_nFailed;
}

// ns per repetition of fn, each of nThreads threads running it nReps times
// on objects of its own (made by fnSetUp, ended by fnTearDown).
template <typename SetUp, typename Body, typename TearDown>
double NsPer(size_t nThreads, size_t nReps, SetUp fnSetUp, Body fnBody, TearDown fnTearDown) {
  std::atomic<bool> bGo{false};
  std::atomic<size_t> nReady{0};
  std::vector<double> vecNs(nThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < nThreads; ++t) {
    threads.emplace_back([&, t] {
      auto state = fnSetUp();
      ++nReady;
      while (!bGo.load()) std::this_thread::yield();
      uint64_t t0 = NowNs();
      for (size_t i = 0; i < nReps; ++i) fnBody(state);
      vecNs[t] = static_cast<double>(NowNs() - t0) / static_cast<double>(nReps);
      fnTearDown(state);
    });
  }
  while (nReady.load() < nThreads) std::this_thread::yield();
  bGo = true;
  for (auto& th : threads) th.join();
  return Percentile(vecNs, 0.5);
}

struct Queue {
  HANDLE hItems, hSlots, hMutex;
};

Queue NewQueue() {
  Queue q{CreateSemaphoreW(nullptr, 0, 100, nullptr), CreateSemaphoreW(nullptr, 100, 100, nullptr),
          CreateMutexW(nullptr, FALSE, nullptr)};
  Check(q.hItems != nullptr && q.hSlots != nullptr && q.hMutex != nullptr);
  return q;
}
void FreeQueue(Queue& q) {
  CloseHandle(q.hItems);
  CloseHandle(q.hSlots);
  CloseHandle(q.hMutex);
}
// One push and one pop of a bounded queue: two semaphores and a mutex.
void QueuePass(Queue& q) {
  Check(WaitForSingleObject(q.hSlots, 1000) == WAIT_OBJECT_0);
  Check(WaitForSingleObject(q.hMutex, 1000) == WAIT_OBJECT_0);
  Check(ReleaseMutex(q.hMutex) != FALSE);
  Check(ReleaseSemaphore(q.hItems, 1, nullptr) != FALSE);
  Check(WaitForSingleObject(q.hItems, 1000) == WAIT_OBJECT_0);
  Check(WaitForSingleObject(q.hMutex, 1000) == WAIT_OBJECT_0);
  Check(ReleaseMutex(q.hMutex) != FALSE);
  Check(ReleaseSemaphore(q.hSlots, 1, nullptr) != FALSE);
}

HANDLE NewEvent() {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Check(h != nullptr);
  return h;
}

struct Ping {
  std::vector<double> lat;
  double dCpuUs = 0, dVcsw = 0;
  size_t n = 0;
  void Add(std::vector<double> v, const Usage& du) {
    n += v.size();
    lat.insert(lat.end(), v.begin(), v.end());
    dCpuUs += du.dCpuUs;
    dVcsw += static_cast<double>(du.nVcsw);
  }
};

// Round trips between two threads through two auto-reset events; the
// waits with a time-out of 5 s, or without one.
void EventPingPong(size_t n, bool bTimed, Ping& out) {
  const DWORD dwWait = bTimed ? 5000 : INFINITE;
  HANDLE hPing = NewEvent(), hPong = NewEvent();
  std::thread peer([&] {
    for (size_t i = 0; i < n; ++i) {
      Check(WaitForSingleObject(hPing, dwWait) == WAIT_OBJECT_0);
      Check(SetEvent(hPong) != FALSE);
    }
  });
  std::vector<double> lat;
  const Usage u0 = Usage::Now();
  for (size_t i = 0; i < n; ++i) {
    uint64_t t0 = NowNs();
    Check(SetEvent(hPing) != FALSE);
    Check(WaitForSingleObject(hPong, dwWait) == WAIT_OBJECT_0);
    lat.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
  }
  const Usage du = Usage::Now() - u0;
  peer.join();
  CloseHandle(hPing);
  CloseHandle(hPong);
  out.Add(std::move(lat), du);
}

// The same through a flag and a condition variable per direction.
void CvPingPong(size_t n, bool bTimed, Ping& out) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool b = false;
    bool bTimed = false;
    void Set() {
      {
        std::lock_guard<std::mutex> lock(m);
        b = true;
      }
      cv.notify_one();
    }
    void Wait() {
      std::unique_lock<std::mutex> lock(m);
      if (bTimed)
        cv.wait_until(lock, Clock::now() + std::chrono::seconds(5), [&] { return b; });
      else
        cv.wait(lock, [&] { return b; });
      b = false;
    }
  } ping, pong;
  ping.bTimed = pong.bTimed = bTimed;
  std::thread peer([&] {
    for (size_t i = 0; i < n; ++i) {
      ping.Wait();
      pong.Set();
    }
  });
  std::vector<double> lat;
  const Usage u0 = Usage::Now();
  for (size_t i = 0; i < n; ++i) {
    uint64_t t0 = NowNs();
    ping.Set();
    pong.Wait();
    lat.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
  }
  const Usage du = Usage::Now() - u0;
  peer.join();
  out.Add(std::move(lat), du);
}

}  // namespace

// What waking a thread that sleeps costs the thread that wakes it: the time
// of the SetEvent call (through the layer) or of notify_one (a condition
// variable) while the peer sleeps on it. A thread that hands each result to a
// sleeping requester pays this once per result, whatever the layer does.
struct WakeCost {
  std::vector<double> vecLayerUs, vecCvUs;
};

void WakeRound(size_t n, WakeCost& out) {
  // Long enough for the peer to be asleep again when the next wake comes.
  const auto fnLetItSleep = [] {
    const uint64_t tEnd = NowNs() + 300 * 1000;
    while (NowNs() < tEnd) {
    }
  };
  HANDLE hGo = NewEvent(), hBack = NewEvent();
  std::thread peer([&] {
    for (size_t i = 0; i < n; ++i) {
      Check(WaitForSingleObject(hGo, 5000) == WAIT_OBJECT_0);
      Check(SetEvent(hBack) != FALSE);
    }
  });
  for (size_t i = 0; i < n; ++i) {
    fnLetItSleep();
    const uint64_t t0 = NowNs();
    Check(SetEvent(hGo) != FALSE);
    out.vecLayerUs.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
    Check(WaitForSingleObject(hBack, 5000) == WAIT_OBJECT_0);
  }
  peer.join();
  CloseHandle(hGo);
  CloseHandle(hBack);

  std::mutex m;
  std::condition_variable cvGo, cvBack;
  size_t nGo = 0, nBack = 0;
  std::thread cvPeer([&] {
    for (size_t i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> lock(m);
      cvGo.wait(lock, [&] { return nGo > i; });
      ++nBack;
      cvBack.notify_one();
    }
  });
  for (size_t i = 0; i < n; ++i) {
    fnLetItSleep();
    {
      std::lock_guard<std::mutex> lock(m);
      ++nGo;
    }
    const uint64_t t0 = NowNs();
    cvGo.notify_one();
    out.vecCvUs.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
    std::unique_lock<std::mutex> lock(m);
    cvBack.wait(lock, [&] { return nBack > i; });
  }
  cvPeer.join();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--quick") == 0) g_bQuick = true;
  const size_t nReps = g_bQuick ? 50000 : 200000;

  printf(
      "\n### Platform layer: events, semaphores, mutexes\n\n"
      "ns per call pair when nobody waits (the p50 of the threads), one thread alone and four "
      "threads at once, each on objects of its own; a queue pass is one push and one pop of "
      "a bounded queue (two semaphores and a mutex, eight calls).\n\n"
      "| calls | ns, 1 thread | ns, 4 threads |\n|---|---|---|\n");
  struct Case {
    const char* pszName;
    double (*fn)(size_t nThreads, size_t nReps);
  };
  const Case cases[] = {
      // What the machine itself does to four threads at once: no shared state.
      {"std::mutex lock + unlock (no platform layer)",
       [](size_t t, size_t n) {
         return NsPer(
             t, n, [] { return std::make_unique<std::mutex>(); },
             [](std::unique_ptr<std::mutex>& m) {
               m->lock();
               m->unlock();
             },
             [](std::unique_ptr<std::mutex>&) {});
       }},
      {"SetEvent + WaitForSingleObject (auto-reset)",
       [](size_t t, size_t n) {
         return NsPer(
             t, n, [] { return NewEvent(); },
             [](HANDLE& h) {
               Check(SetEvent(h) != FALSE);
               Check(WaitForSingleObject(h, 1000) == WAIT_OBJECT_0);
             },
             [](HANDLE& h) { CloseHandle(h); });
       }},
      {"CreateEventW + CloseHandle",
       [](size_t t, size_t n) {
         return NsPer(
             t, n / 4, [] { return 0; }, [](int&) { Check(CloseHandle(NewEvent()) != FALSE); },
             [](int&) {});
       }},
      {"WaitForSingleObject + ReleaseMutex",
       [](size_t t, size_t n) {
         return NsPer(
             t, n, [] { return CreateMutexW(nullptr, FALSE, nullptr); },
             [](HANDLE& h) {
               Check(WaitForSingleObject(h, 1000) == WAIT_OBJECT_0);
               Check(ReleaseMutex(h) != FALSE);
             },
             [](HANDLE& h) { CloseHandle(h); });
       }},
      {"ReleaseSemaphore + WaitForSingleObject",
       [](size_t t, size_t n) {
         return NsPer(
             t, n, [] { return CreateSemaphoreW(nullptr, 0, 10, nullptr); },
             [](HANDLE& h) {
               Check(ReleaseSemaphore(h, 1, nullptr) != FALSE);
               Check(WaitForSingleObject(h, 1000) == WAIT_OBJECT_0);
             },
             [](HANDLE& h) { CloseHandle(h); });
       }},
      {"queue pass (8 calls)",
       [](size_t t, size_t n) { return NsPer(t, n / 4, NewQueue, QueuePass, FreeQueue); }},
  };
  for (const Case& c : cases)
    printf("| %s | %.0f | %.0f |\n", c.pszName, c.fn(1, nReps), c.fn(4, nReps));

  // The four kinds take turns in rounds, so that a change of the machine's
  // load meets all of them alike.
  const size_t nPing = g_bQuick ? 2000 : 10000;
  const size_t nRounds = 10;
  Ping pings[4];
  for (size_t r = 0; r < nRounds; ++r) {
    EventPingPong(nPing / nRounds, false, pings[0]);
    EventPingPong(nPing / nRounds, true, pings[1]);
    CvPingPong(nPing / nRounds, false, pings[2]);
    CvPingPong(nPing / nRounds, true, pings[3]);
  }
  printf(
      "\nHand-off between two threads, %zu round trips (two hand-offs each), the kinds taking "
      "turns in %zu rounds:\n\n"
      "| through | waits | round trip p50 µs | CPU µs per round trip | vcsw per round trip |\n"
      "|---|---|---|---|---|\n",
      nPing, nRounds);
  const char* kNames[] = {"two auto-reset events of the layer",
                          "two auto-reset events of the layer", "two condition variables",
                          "two condition variables"};
  for (int i = 0; i < 4; ++i) {
    Ping& p = pings[i];
    double n = static_cast<double>(std::max<size_t>(p.n, 1));
    printf("| %s | %s | %.1f | %.1f | %.2f |\n", kNames[i], i % 2 ? "5-s time-out" : "no time-out",
           Percentile(p.lat, 0.5), p.dCpuUs / n, p.dVcsw / n);
  }

  WakeCost wake;
  const size_t nWakes = g_bQuick ? 400 : 2000;
  for (size_t r = 0; r < nRounds; ++r) WakeRound(nWakes / nRounds, wake);
  printf(
      "\nWaking a thread that sleeps, %zu times each: the waker's time in the call that wakes "
      "it (the peer is given 300 µs to fall asleep first). A thread that hands each result to "
      "a sleeping requester spends this on every result.\n\n"
      "| call | p50 µs | p90 µs |\n|---|---|---|\n"
      "| SetEvent of the layer, the peer in WaitForSingleObject | %.2f | %.2f |\n"
      "| notify_one of a condition variable, the peer in wait | %.2f | %.2f |\n",
      wake.vecLayerUs.size(), Percentile(wake.vecLayerUs, 0.5), Percentile(wake.vecLayerUs, 0.9),
      Percentile(wake.vecCvUs, 0.5), Percentile(wake.vecCvUs, 0.9));
  if (g_nFailed.load() != 0) printf("\n%zu calls failed.\n", g_nFailed.load());
  return g_nFailed.load() == 0 ? 0 : 1;
}
