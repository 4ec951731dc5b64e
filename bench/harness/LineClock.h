// Bench-only clock on the module's trace lines: standard output becomes a
// stream whose every line is kept with the time it was written (the
// writing thread's own moment, on the monotonic clock every process of the
// machine shares), and the harness adds marks of its own (a call made, a
// call returned, a callback reached). Nothing in the module changes: it
// writes its lines to standard output as always, here into memory instead
// of /dev/null.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"

namespace vexa_bench {

struct LineRecord {
  uint64_t ns = 0;
  uint32_t tid = 0;      // the line's own [TID:n], or the marking thread
  char text[116] = {0};  // after the module's name: "[Class][Operation] message"
};

class CLineClock {
 public:
  // Makes room for nCapacity lines and points stdout at the clock. The
  // caller has moved the figures' stream elsewhere first.
  bool Install(size_t nCapacity) {
    m_records.reset(new LineRecord[nCapacity]);
    m_ready.reset(new std::atomic<bool>[nCapacity]);
    for (size_t i = 0; i < nCapacity; ++i) m_ready[i].store(false);
    m_nCapacity = nCapacity;
    cookie_io_functions_t io{};
    io.write = &CLineClock::OnWrite;
    fflush(stdout);
    FILE* f = fopencookie(this, "w", io);
    if (f == nullptr) return false;
    setvbuf(f, nullptr, _IONBF, 0);
    stdout = f;
    return true;
  }

  // Lines are kept only while recording is on; otherwise they are dropped
  // at once (the stream stays in place, so no thread ever sees stdout
  // change under it).
  void SetRecording(bool bOn) { m_bRecording.store(bOn); }

  // A record of the harness's own, on the calling thread.
  void Mark(const char* pszText) { Add(NowNs(), ThreadId(), pszText, strlen(pszText)); }

  // Records written so far; those still being filled are skipped.
  std::vector<LineRecord> Snapshot() const {
    size_t n = std::min(m_nNext.load(), m_nCapacity);
    std::vector<LineRecord> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
      if (m_ready[i].load(std::memory_order_acquire)) v.push_back(m_records[i]);
    return v;
  }
  size_t Dropped() const {
    size_t n = m_nNext.load();
    return n > m_nCapacity ? n - m_nCapacity : 0;
  }

  // "ns tid text" lines, for another process to merge.
  bool Save(const std::string& strPath) const {
    FILE* f = fopen(strPath.c_str(), "w");
    if (f == nullptr) return false;
    for (const LineRecord& r : Snapshot())
      fprintf(f, "%llu %u %s\n", static_cast<unsigned long long>(r.ns), r.tid, r.text);
    return fclose(f) == 0;
  }
  static std::vector<LineRecord> Load(const std::string& strPath) {
    std::vector<LineRecord> v;
    FILE* f = fopen(strPath.c_str(), "r");
    if (f == nullptr) return v;
    char sz[512];
    while (fgets(sz, sizeof(sz), f) != nullptr) {
      LineRecord r;
      unsigned long long ns = 0;
      unsigned tid = 0;
      int nUsed = 0;
      if (sscanf(sz, "%llu %u %n", &ns, &tid, &nUsed) < 2) continue;
      r.ns = ns;
      r.tid = tid;
      size_t cb = strcspn(sz + nUsed, "\n");
      Copy(r, sz + nUsed, cb);
      v.push_back(r);
    }
    fclose(f);
    return v;
  }

  static uint32_t ThreadId() {
    thread_local uint32_t t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
  }

 private:
  static void Copy(LineRecord& r, const char* p, size_t cb) {
    cb = std::min(cb, sizeof(r.text) - 1);
    memcpy(r.text, p, cb);
    r.text[cb] = 0;
  }

  void Add(uint64_t ns, uint32_t tid, const char* p, size_t cb) {
    size_t i = m_nNext.fetch_add(1);
    if (i >= m_nCapacity) return;
    LineRecord& r = m_records[i];
    r.ns = ns;
    r.tid = tid;
    Copy(r, p, cb);
    m_ready[i].store(true, std::memory_order_release);
  }

  // A line of the module: "[TID:n]..." up to its newline. A line written in
  // pieces keeps the time of its first piece.
  static ssize_t OnWrite(void* pCookie, const char* p, size_t cb) {
    thread_local std::string t_partial;
    thread_local uint64_t t_ns = 0;
    auto* self = static_cast<CLineClock*>(pCookie);
    if (!self->m_bRecording.load(std::memory_order_relaxed)) {
      t_partial.clear();
      return static_cast<ssize_t>(cb);
    }
    size_t i = 0;
    while (i < cb) {
      if (t_partial.empty()) t_ns = NowNs();
      const void* pNl = memchr(p + i, '\n', cb - i);
      size_t cbPart = pNl ? static_cast<size_t>(static_cast<const char*>(pNl) - (p + i)) : cb - i;
      t_partial.append(p + i, cbPart);
      i += cbPart;
      if (pNl == nullptr) break;
      ++i;
      // Kept: what follows the module's name (class, operation, message).
      unsigned tid = 0;
      if (sscanf(t_partial.c_str(), "[TID:%u]", &tid) != 1) tid = ThreadId();
      size_t nAt = t_partial.find("[vexaep]");
      nAt = nAt == std::string::npos ? 0 : nAt + 8;
      self->Add(t_ns, tid, t_partial.data() + nAt, t_partial.size() - nAt);
      t_partial.clear();
    }
    return static_cast<ssize_t>(cb);
  }

  std::unique_ptr<LineRecord[]> m_records;
  std::unique_ptr<std::atomic<bool>[]> m_ready;
  size_t m_nCapacity = 0;
  std::atomic<size_t> m_nNext{0};
  std::atomic<bool> m_bRecording{true};
};

}  // namespace vexa_bench
