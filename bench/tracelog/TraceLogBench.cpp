// tracelog_bench [lines]: nanoseconds per TraceLog line, standard output on
// /dev/null, first with the log off, then with the logging library running
// (tracekit.dll next to this program; log files in a temporary folder that
// is removed afterwards). Level-0 lines stay below the library's minimum
// level; level-3 lines reach its file. The last rows time the writers'
// guard on its own, on one thread and on eight at once.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diag/LogLibrary.h"
#include "diag/LogWriter.h"
#include "diag/TraceLog.h"

namespace {

using Clock = std::chrono::steady_clock;

class CTraceLogBench {
 public:
  static void Level0() { VEXA_LOG(0, L"[vexaep][CTraceLogBench][Level0] Enter"); }
  static void Level3() {
    VEXA_LOG(3, L"[vexaep][CTraceLogBench][Level3] nRet = 0X%X", 0xE0010000u);
  }
};

template <class F>
double NsPerCall(long nCalls, F f) {
  auto start = Clock::now();
  for (long i = 0; i < nCalls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / nCalls;
}

// Eight threads at once; the mean time per call seen by one thread.
template <class F>
double NsPerCallThreads(long nCalls, F f) {
  constexpr int kThreads = 8;
  std::vector<double> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { results[t] = NsPerCall(nCalls, f); });
  for (auto& t : threads) t.join();
  double sum = 0;
  for (double r : results) sum += r;
  return sum / kThreads;
}

void GuardOnly() {
  vexa_diag::CLoggerUse use;
  asm volatile("" : : "r"(use.Get()) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
  long nLines = argc > 1 ? atol(argv[1]) : 200000;
  char szTemp[] = "/tmp/vexa-tracelog-bench-XXXXXX";
  if (mkdtemp(szTemp) == nullptr) return 1;
  setenv("XDG_DATA_HOME", szTemp, 1);

  // Results go to stderr; the lines themselves to /dev/null.
  fflush(stdout);
  int fdNull = open("/dev/null", O_WRONLY);
  dup2(fdNull, 1);
  close(fdNull);

  double offLevel0 = NsPerCall(nLines, CTraceLogBench::Level0);
  double offLevel3 = NsPerCall(nLines, CTraceLogBench::Level3);
  double offGuard = NsPerCall(nLines * 10, GuardOnly);
  if (!InitializeLog()) {
    fprintf(stderr, "the logging library did not start (is tracekit.dll next to %s?)\n", argv[0]);
    std::filesystem::remove_all(szTemp);
    return 1;
  }
  double onLevel0 = NsPerCall(nLines, CTraceLogBench::Level0);
  double onLevel3 = NsPerCall(nLines, CTraceLogBench::Level3);
  double onGuard = NsPerCall(nLines * 10, GuardOnly);
  double onGuard8 = NsPerCallThreads(nLines * 10, GuardOnly);
  double onLevel3x8 = NsPerCallThreads(nLines / 8, CTraceLogBench::Level3);
  UninitializeLog();
  double offLevel3x8 = NsPerCallThreads(nLines / 8, CTraceLogBench::Level3);
  std::filesystem::remove_all(szTemp);

  fprintf(stderr, "TraceLog, ns per line (%ld lines, stdout on /dev/null)\n", nLines);
  fprintf(stderr, "%-40s %10s %10s\n", "", "log off", "log on");
  fprintf(stderr, "%-40s %10.1f %10.1f\n", "level 0 (below the library's minimum)", offLevel0,
          onLevel0);
  fprintf(stderr, "%-40s %10.1f %10.1f\n", "level 3 (written to the log file)", offLevel3,
          onLevel3);
  fprintf(stderr, "%-40s %10.1f %10.1f\n", "level 3, eight threads at once", offLevel3x8,
          onLevel3x8);
  fprintf(stderr, "%-40s %10.1f %10.1f\n", "writers' guard alone, one thread", offGuard, onGuard);
  fprintf(stderr, "%-40s %10s %10.1f\n", "writers' guard alone, eight threads", "-", onGuard8);
  return 0;
}
