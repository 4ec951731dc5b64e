// Shared pieces of the benchmark harness: clocks, percentiles, process
// resource use (getrusage), resident size, the baseline figures file that
// the floor and raw NATS programs write and the module program reads, and
// routing of standard output (module lines to /dev/null, figures to the
// original stdout).
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vexa_bench {

typedef std::chrono::steady_clock Clock;

inline uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// CPU time and voluntary context switches of the whole process.
struct Usage {
  double dCpuUs = 0;
  long nVcsw = 0;
  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.dCpuUs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    u.nVcsw = ru.ru_nvcsw;
    return u;
  }
  Usage operator-(const Usage& o) const {
    Usage u;
    u.dCpuUs = dCpuUs - o.dCpuUs;
    u.nVcsw = nVcsw - o.nVcsw;
    return u;
  }
};

inline long ResidentBytes() {
  long nPages = 0, nResident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &nPages, &nResident) != 2) nResident = 0;
  fclose(f);
  return nResident * sysconf(_SC_PAGESIZE);
}

inline size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// "key value" lines.
class Figures {
 public:
  void Load(const std::string& strPath) {
    std::ifstream in(strPath);
    std::string k;
    double v;
    while (in >> k >> v) m_map[k] = v;
  }
  double Get(const std::string& k) const {
    auto it = m_map.find(k);
    return it == m_map.end() ? 0 : it->second;
  }
  bool Has(const std::string& k) const { return m_map.count(k) != 0; }

 private:
  std::map<std::string, double> m_map;
};

// Moves stdout to /dev/null (or to the file VEXA_BENCH_MODULE_LOG names, to
// look at the module's lines) and returns a stream on the original stdout.
inline FILE* FiguresToStdoutLinesToNull() {
  fflush(stdout);
  FILE* out = fdopen(dup(1), "w");
  const char* pszLog = getenv("VEXA_BENCH_MODULE_LOG");
  int fdNull = pszLog != nullptr ? open(pszLog, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                 : open("/dev/null", O_WRONLY);
  dup2(fdNull, 1);
  close(fdNull);
  return out;
}

// With VEXA_BENCH_SAMPLES naming a folder, writes the latencies of one row
// there (one value a line, sorted) as NAME.txt, for the plots.
inline void SaveSamples(const std::string& strName, std::vector<double> v) {
  const char* pszDir = getenv("VEXA_BENCH_SAMPLES");
  if (pszDir == nullptr || *pszDir == 0) return;
  std::sort(v.begin(), v.end());
  FILE* f = fopen((std::string(pszDir) + "/" + strName + ".txt").c_str(), "w");
  if (f == nullptr) return;
  for (double d : v) fprintf(f, "%.3f\n", d);
  fclose(f);
}

inline std::string Ratio(double dValue, double dFloor) {
  if (dFloor <= 0 || dValue <= 0) return "-";
  char sz[32];
  snprintf(sz, sizeof(sz), "%.1fx", dValue / dFloor);
  return sz;
}

inline std::string SizeName(size_t cb) {
  char sz[32];
  if (cb >= (1u << 20) && cb % (1u << 20) == 0)
    snprintf(sz, sizeof(sz), "%zu MiB", cb >> 20);
  else if (cb >= 1024 && cb % 1024 == 0)
    snprintf(sz, sizeof(sz), "%zu KiB", cb >> 10);
  else
    snprintf(sz, sizeof(sz), "%zu B", cb);
  return sz;
}

}  // namespace vexa_bench
