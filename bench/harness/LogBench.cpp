/*
 * Measures what a log call costs its caller and how fast lines reach standard output, and prints
 * the results as Markdown tables. SectionLog opens two targets, starts the log writer and calls
 * the row functions in turn. Each of those that logs through TraceLog first points descriptor 1 at
 * a target with ToStdout, then drives its lines through OnThreads, which releases its threads
 * together and flushes before it stops the clock. Because descriptor 1 is redirected over and
 * over, the stream for the tables must not write through it. Two file-wide stream pointers carry
 * the output and are set before any row runs.
 */
#include "LogBench.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Common.h"
#include "diag/LogQueue.h"
#include "diag/LogSettings.h"
#include "diag/LogWriter.h"
#include "diag/StdoutLine.h"
#include "diag/TraceLog.h"

namespace vexa_bench {

namespace {

// Both streams belong to SectionLog's caller; they are stored here for the row functions and are
// not closed by this code.
FILE* g_out = nullptr;
FILE* g_fig = nullptr;

// Does nothing when the caller gave no figures stream, so the row functions can call it without a
// test.
void Figure(const std::string& k, double v) {
  if (g_fig != nullptr) fprintf(g_fig, "%s %.4f\n", k.c_str(), v);
}

// Typical module lines.
const std::wstring kId = L"{B0000001-0001-0002-0807-060504030201}";
void TraceLine() {
  VEXA_LOG(0, L"[vexaep][CVexaPSEndPointImpl][Publish] ID = %s Enter", kId.c_str());
}
// Keeps the low 32 bits of the address to match the eight-digit format; the line is there for its
// cost, not for its value.
void PointerLine(const void* p) {
  VEXA_LOG(0, L"[vexaep][CParallelPCQueue][LogVexaSubscribeItem] pData: 0x%08x",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
}
void FailureLine() { VEXA_LOG(3, L"[vexaep][CVexaEPProxy][Publish] nRet = 0X%X", 0xE0010001u); }

// Which lines a run writes: the mix of three, or one kind alone.
enum class ELines { kMix, kTraceOnly, kFailureOnly };

// Runs fn(thread index) on n threads started together; returns the wall
// time in ns from the start until every line is on standard output.
template <class F>
uint64_t OnThreads(size_t nThreads, F fn) {
  // The threads spin on this flag, so that creating them one after another does not stagger their
  // first lines.
  std::atomic<bool> bGo{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < nThreads; ++t)
    threads.emplace_back([&, t] {
      while (!bGo.load()) std::this_thread::yield();
      fn(t);
    });
  // Read after the threads are created and just before they are released, so creating them is not
  // in the measured time.
  uint64_t t0 = NowNs();
  bGo = true;
  for (auto& th : threads) th.join();
  // Flushing before the clock is read again counts the lines still waiting to be written; without
  // it the result would cover little more than handing them over.
  vexa_diag::FlushStdout();
  return NowNs() - t0;
}

// Wall time per line of one thread.
double WallRun(size_t nThreads, size_t nPerThread, ELines eLines = ELines::kMix) {
  uint64_t ns = OnThreads(nThreads, [&](size_t) {
    for (size_t i = 0; i < nPerThread; ++i) {
      if (eLines != ELines::kFailureOnly) TraceLine();
      if (eLines != ELines::kFailureOnly) PointerLine(&i);
      if (eLines != ELines::kTraceOnly) FailureLine();
    }
  });
  // Divides by one thread's lines, not by the total. With 4 threads of 25,000 rounds of the mix,
  // the wall time is divided by 75,000 and not by 300,000, so threads that did not slow each other
  // would keep the figure level.
  size_t nLines = eLines == ELines::kMix ? 3 : eLines == ELines::kTraceOnly ? 2 : 1;
  return static_cast<double>(ns) / static_cast<double>(nPerThread * nLines);
}

// Each trace line clocked on its thread; p50 and p99 over all threads'
// lines, less the clock's own cost.
struct CCallCost {
  // The percentiles already have dClock, the median cost of one pair of clock readings, taken off.
  double dP50 = 0, dP99 = 0, dClock = 0;
};
CCallCost ClockedRun(size_t nThreads, size_t nPerThread, uint64_t nsApart = 0) {
  std::vector<std::vector<double>> samples(nThreads);
  // Reserved before the threads start, so that no sample vector has to grow between two clocked
  // calls.
  for (auto& v : samples) v.reserve(nPerThread);
  OnThreads(nThreads, [&](size_t t) {
    for (size_t i = 0; i < nPerThread; ++i) {
      if (nsApart != 0) {
        // Other work between lines, as the module's threads do it.
        const uint64_t tNext = NowNs() + nsApart;
        // Spins instead of sleeping, so the next line is clocked on a thread that is already
        // running and not on one just woken.
        while (NowNs() < tNext) {
        }
      }
      uint64_t t0 = NowNs();
      // Alternates the two level-0 lines, so the percentiles cover both kinds in equal share.
      if ((i & 1) != 0)
        TraceLine();
      else
        PointerLine(&t);
      // The second clock reading is taken before push_back runs, so storing the sample is not part
      // of it.
      samples[t].push_back(static_cast<double>(NowNs() - t0));
    }
  });
  std::vector<double> clock;
  // Reads the clock twice with nothing between; the median of these pairs is what the measuring
  // itself adds to a sample.
  for (int i = 0; i < 100000; ++i) {
    uint64_t t0 = NowNs();
    clock.push_back(static_cast<double>(NowNs() - t0));
  }
  std::vector<double> all;
  for (auto& v : samples) all.insert(all.end(), v.begin(), v.end());
  CCallCost c;
  c.dClock = Percentile(clock, 0.5);
  // With a median sample of 60 ns and a clock pair of 20 ns, 40 ns is reported.
  c.dP50 = Percentile(all, 0.5) - c.dClock;
  c.dP99 = Percentile(all, 0.99) - c.dClock;
  return c;
}

struct CTarget {
  const char* pszName;
  const char* pszKey;
  int fd;
};

// Flushes first, so that lines logged for the previous target do not land in the new one. The
// descriptor passed in stays open and can be selected again.
void ToStdout(int fd) {
  vexa_diag::FlushStdout();
  dup2(fd, 1);
}

// Here n is the number of rounds shared out among the threads: 100,000 rounds on 8 threads are
// 12,500 each, of three lines a round.
void WallRows(const CTarget (&targets)[2], size_t n) {
  fprintf(g_out,
          "A mix of three module lines (level 0 with a wide string, level 0 with a pointer, "
          "level 3). ns per line as one thread sees it, from the first line until every line is "
          "on standard output; with 4 and 8 threads, each writing its own lines at once.\n\n"
          "| standard output | threads | ns/line |\n|---|---|---|\n");
  for (const CTarget& t : targets) {
    ToStdout(t.fd);
    // An untimed run of a tenth of the size warms up the target before its first row.
    WallRun(1, n / 10);
    for (size_t nThreads : {1, 4, 8}) {
      double dNs = WallRun(nThreads, n / nThreads);
      Figure(std::string("log_ns_") + t.pszKey + "_" + std::to_string(nThreads), dNs);
      fprintf(g_out, "| %s | %zu | %.0f |\n", t.pszName, nThreads, dNs);
    }
  }
  fprintf(g_out,
          "\nBy kind of line, one thread, standard output on a file (a failure line is written "
          "out, with every line before it, before its call returns).\n\n"
          "| lines | ns/line |\n|---|---|\n");
  struct Kind {
    const char* pszName;
    const char* pszKey;
    ELines eLines;
  } kinds[] = {{"level 0 only", "log_ns_file_level0", ELines::kTraceOnly},
               {"level 3 only", "log_ns_file_level3", ELines::kFailureOnly}};
  ToStdout(targets[1].fd);
  for (const Kind& k : kinds) {
    // A failure line waits for its own output, so far fewer are written: with n = 100,000, 5,000
    // of them against 50,000 rounds of trace lines.
    double dNs = WallRun(1, k.eLines == ELines::kFailureOnly ? n / 20 : n / 2, k.eLines);
    Figure(k.pszKey, dNs);
    fprintf(g_out, "| %s | %.0f |\n", k.pszName, dNs);
  }
}

// pszKeyPart keeps the figures of two calls apart: the empty one gives log_call_file_4_paced_p50,
// "_tracekit" gives log_call_tracekit_file_4_paced_p50.
void CallRows(const CTarget (&targets)[2], size_t n, const char* pszKeyPart) {
  fprintf(g_out,
          "\n| standard output | threads | lines | p50 ns | p99 ns |\n|---|---|---|---|---|\n");
  double dClock = 0;
  for (const CTarget& t : targets) {
    ToStdout(t.fd);
    for (uint64_t nsApart : {uint64_t{0}, uint64_t{1000}}) {
      for (size_t nThreads : {1, 4, 8}) {
        // Unlike in WallRows, n is the count for each thread. Paced runs take a quarter of it,
        // since the pause adds at least 1 us to each line.
        CCallCost c = ClockedRun(nThreads, nsApart == 0 ? n : n / 4, nsApart);
        // Each row has its own run's clock cost taken off; the sentence under the table shows that
        // of the last run.
        dClock = c.dClock;
        std::string strKey = std::string("log_call") + pszKeyPart + "_" + t.pszKey + "_" +
                             std::to_string(nThreads) + (nsApart == 0 ? "" : "_paced");
        Figure(strKey + "_p50", c.dP50);
        Figure(strKey + "_p99", c.dP99);
        fprintf(g_out, "| %s | %zu | %s | %.0f | %.0f |\n", t.pszName, nThreads,
                nsApart == 0 ? "back to back" : "one every 1 us", c.dP50, c.dP99);
      }
    }
  }
  fprintf(g_out, "\nThe clock's own cost (%.0f ns a reading pair) is taken off.\n", dClock);
}

// Lines per second the writer takes to standard output: four threads post
// as fast as they can, the time runs until the last line is out.
void WriterRows(const CTarget (&targets)[2], size_t n) {
  fprintf(g_out,
          "\nLines per second the writer thread takes to standard output, four threads posting "
          "trace lines (about 100 bytes) as fast as they can.\n\n"
          "| standard output | lines/s | MiB/s |\n|---|---|---|\n");
  for (const CTarget& t : targets) {
    ToStdout(t.fd);
    // The end offset before and after gives the bytes written. /dev/null has no growing offset, so
    // its difference is 0 and the MiB/s column shows a dash.
    off_t cb0 = lseek(t.fd, 0, SEEK_END);
    uint64_t ns = OnThreads(4, [&](size_t) {
      for (size_t i = 0; i < n; ++i) TraceLine();
    });
    double dLines = static_cast<double>(4 * n) / (static_cast<double>(ns) / 1e9);
    off_t cb = lseek(t.fd, 0, SEEK_END) - cb0;
    double dBytes = cb > 0 ? static_cast<double>(cb) : 0.0;
    Figure(std::string("log_writer_lines_per_sec_") + t.pszKey, dLines);
    if (cb > 0)
      fprintf(g_out, "| %s | %.0f | %.0f |\n", t.pszName, dLines,
              dBytes / (static_cast<double>(ns) / 1e9) / 1048576.0);
    else
      fprintf(g_out, "| %s | %.0f | - |\n", t.pszName, dLines);
  }
}

// The stand-in logging library, started as InitializeLog starts it (its ten
// settings, Init on a private folder) and put in place for TraceLog.
class CStandInLog {
 public:
  // Each early return leaves the logger pointer null, so Get() returning null is the one sign of
  // failure a caller has to test.
  CStandInLog() {
    m_hLib = dlopen(VEXA_BENCH_LIB_DIR "/tracekit.dll", RTLD_NOW | RTLD_LOCAL);
    if (m_hLib == nullptr) return;
    auto pfnCreate = reinterpret_cast<PFN_TRACEKIT_CREATE>(dlsym(m_hLib, TRACEKIT_CREATE_NAME));
    void* pObject = nullptr;
    if (pfnCreate == nullptr || FAILED(pfnCreate(&IID_ITraceLogger, &pObject))) return;
    m_pLogger = static_cast<ITraceLogger*>(pObject);
    char szFolder[] = "/tmp/vexa-bench-tracekit-XXXXXX";
    if (mkdtemp(szFolder) != nullptr) m_strFolder = szFolder;
    std::wstring wsFolder(m_strFolder.begin(), m_strFolder.end());
    vexa_diag::ApplyLogSettings(m_pLogger);
    if (FAILED(m_pLogger->Init(wsFolder.c_str(), L"vexa_bench_floor"))) {
      m_pLogger->Release();
      m_pLogger = nullptr;
      return;
    }
    // Published only after Init has succeeded, so a logging thread cannot pick up a logger that is
    // not ready.
    g_pLogger.store(m_pLogger);
  }
  ~CStandInLog() {
    if (m_pLogger != nullptr) {
      // The order matters: the pointer is withdrawn first so that new lines no longer find it,
      // then calls already under way are waited for, and only then is the logger shut down. The
      // library is unloaded last because the logger's code lives in it.
      g_pLogger.store(nullptr);
      vexa_diag::WaitForLogWriters();
      m_pLogger->Uninit();
      m_pLogger->Release();
    }
    if (m_hLib != nullptr) dlclose(m_hLib);
    // The overload with an error code does not throw for a file it cannot remove, which matters
    // inside a destructor.
    std::error_code ec;
    if (!m_strFolder.empty()) std::filesystem::remove_all(m_strFolder, ec);
  }
  // A copy would release the same logger and close the same library a second time.
  CStandInLog(const CStandInLog&) = delete;
  CStandInLog& operator=(const CStandInLog&) = delete;
  ITraceLogger* Get() const { return m_pLogger; }

 private:
  void* m_hLib = nullptr;
  ITraceLogger* m_pLogger = nullptr;
  std::string m_strFolder;
};

// The library's Write alone, clocked per call on each thread. With the
// module's settings a level-0 line is below the library's minimum level;
// a level-3 line is written and flushed at once.
void StandInWriteRows(ITraceLogger* pLogger, size_t n) {
  fprintf(g_out,
          "\nThe stand-in's own Write (a line of about 100 bytes) with the module's settings, "
          "each call clocked, every thread writing back to back.\n\n"
          "| level | threads | p50 ns | p99 ns |\n|---|---|---|---|\n");
  const char* pszLine =
      "[TID:12345][ORSK_LOG][CVexaPSEndPointImpl::Publish][vexaep][CVexaPSEndPointImpl][Publish] "
      "ID = {B0000001-0001-0002-0807-060504030201} Enter";
  for (LONG lLevel : {0, 3}) {
    for (size_t nThreads : {1, 4, 8}) {
      // Level-3 lines are flushed one by one, so each thread writes a twentieth as many: 1,250
      // where level 0 has 25,000.
      const size_t nLines = lLevel == 0 ? n : n / 20;
      std::vector<std::vector<double>> samples(nThreads);
      OnThreads(nThreads, [&](size_t t) {
        samples[t].reserve(nLines);
        for (size_t i = 0; i < nLines; ++i) {
          uint64_t t0 = NowNs();
          pLogger->Write(lLevel, "VexaPSEndPointImpl", "CVexaPSEndPointImpl::Publish", 42, pszLine);
          samples[t].push_back(static_cast<double>(NowNs() - t0));
        }
      });
      pLogger->Flush();
      std::vector<double> all;
      for (auto& v : samples) all.insert(all.end(), v.begin(), v.end());
      double dP50 = Percentile(all, 0.5), dP99 = Percentile(all, 0.99);
      Figure(
          "tracekit_write_level" + std::to_string(lLevel) + "_" + std::to_string(nThreads) + "_p50",
          dP50);
      fprintf(g_out, "| %ld | %zu | %.0f | %.0f |\n", static_cast<long>(lLevel), nThreads, dP50,
              dP99);
    }
  }
}

}  // namespace

// Opens and closes its own targets, while out and fig stay the caller's. On return descriptor 1 is
// on /dev/null, not on what it was before the call.
void SectionLog(FILE* out, FILE* fig, bool bQuick) {
  g_out = out;
  g_fig = fig;
  fprintf(g_out, "\n### Log call (TraceLog)\n\n");
  fprintf(g_out,
          "The log's writer thread runs, as it does while the module runs; logging library off "
          "unless said.\n\n");
  char szFile[] = "/tmp/vexa-bench-log-XXXXXX";
  int fdFile = mkstemp(szFile);
  const CTarget targets[2] = {{"/dev/null", "null", open("/dev/null", O_WRONLY)},
                              {"file", "file", fdFile}};
  const size_t n = bQuick ? 20000 : 100000;

  vexa_diag::StartLogWriter();
  WallRows(targets, n);
  fprintf(g_out,
          "\nThe cost on the calling thread: every trace line (level 0, a wide string or a "
          "pointer) clocked on its thread, each thread logging back to back while the others "
          "do.\n");
  CallRows(targets, n, "");
  WriterRows(targets, n);
  {
    CStandInLog standIn;
    if (standIn.Get() == nullptr) {
      fprintf(g_out, "\nStand-in logging library: not loaded (%s/tracekit.dll).\n",
              VEXA_BENCH_LIB_DIR);
    } else {
      fprintf(g_out,
              "\nWith the stand-in logging library running (its files on a private folder), as "
              "vexahost runs it: the cost on the calling thread, as above.\n");
      CallRows(targets, n / 4, "_tracekit");
      StandInWriteRows(standIn.Get(), n / 4);
    }
  }
  vexa_diag::StopLogWriter();

  // Selecting the file again flushes what is still pending, so the size read next includes it.
  ToStdout(targets[1].fd);
  off_t cb = lseek(fdFile, 0, SEEK_END);
  fprintf(g_out, "\nFile written: %.1f MiB.\n", static_cast<double>(cb) / 1048576.0);
  // Descriptor 1 is moved off the file before the file is removed; otherwise it would keep the
  // unlinked file and its disk space in use.
  int fdNull = open("/dev/null", O_WRONLY);
  dup2(fdNull, 1);
  close(fdNull);
  close(targets[0].fd);
  close(fdFile);
  unlink(szFile);
}

}  // namespace vexa_bench
