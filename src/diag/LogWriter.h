// How TraceLog hands a finished line to the running logging object without
// ever reaching one that the stop has released.
//
// CLoggerUse counts its holder among the writers in flight for its lifetime
// and yields the object that was running when it started (null while the
// log is off). The stop empties g_pLogger first and then waits until no
// writer is in flight before it releases the object, so an object taken
// here stays valid until the CLoggerUse ends. With the log off the cost is
// one atomic load; with it on, one atomic increment and one decrement of a
// counter of the calling thread's own shard.
//
// WriteLogLine(...): converts the line to UTF-8 and calls Write on the
// running object, if any; WriteLogLineUtf8 takes a line already converted. Safe from any thread;
// never fails towards the caller (a line that cannot be converted is not written to the object).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "diag/TraceLogger.h"

// The running logging object, null while the log is off. Written only by the
// start and the stop (diag/LogLibrary.h); TraceLog reaches it only through
// vexa_diag::CLoggerUse, never directly. The log call needs nothing else of
// the logging library, so it does not depend on the library's loader.
extern std::atomic<ITraceLogger*> g_pLogger;

namespace vexa_diag {

// Writers in flight, counted in cache-line sized shards so that threads
// logging at the same time do not contend on one counter. A thread always
// uses the same shard.
struct alignas(64) CLogWriterShard {
  std::atomic<LONG> lWriters{0};
};
constexpr size_t kLogWriterShards = 16;
extern CLogWriterShard g_aLogWriters[kLogWriterShards];
size_t NextLogWriterShard();

inline CLogWriterShard& ThisThreadsLogWriterShard() {
  static thread_local size_t s_nShard = NextLogWriterShard();
  return g_aLogWriters[s_nShard];
}

class CLoggerUse {
 public:
  CLoggerUse() {
    if (g_pLogger.load(std::memory_order_acquire) == nullptr) return;
    // Count first, then read again: either the stop sees this writer or
    // this writer sees the emptied pointer.
    m_pShard = &ThisThreadsLogWriterShard();
    m_pShard->lWriters.fetch_add(1, std::memory_order_seq_cst);
    m_pLogger = g_pLogger.load(std::memory_order_seq_cst);
  }
  ~CLoggerUse() {
    if (m_pShard != nullptr) m_pShard->lWriters.fetch_sub(1, std::memory_order_seq_cst);
  }
  CLoggerUse(const CLoggerUse&) = delete;
  CLoggerUse& operator=(const CLoggerUse&) = delete;

  ITraceLogger* Get() const { return m_pLogger; }

 private:
  ITraceLogger* m_pLogger = nullptr;
  CLogWriterShard* m_pShard = nullptr;
};

// Called by the stop after it emptied g_pLogger: returns once every writer
// that may still hold the old object has finished.
void WaitForLogWriters();

void WriteLogLineSlow(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                      const WCHAR* pwszLine, size_t cchLine);

inline void WriteLogLine(uint32_t nLevel, const char* pszFile, const char* pszFunction,
                         uint32_t nLine, const WCHAR* pwszLine, size_t cchLine) {
  if (g_pLogger.load(std::memory_order_acquire) == nullptr) return;
  WriteLogLineSlow(nLevel, pszFile, pszFunction, nLine, pwszLine, cchLine);
}

// The same for a line already in UTF-8 (zero-terminated, no added line
// break).
void WriteLogLineUtf8Slow(uint32_t nLevel, const char* pszFile, const char* pszFunction,
                          uint32_t nLine, const char* pszLine);

inline void WriteLogLineUtf8(uint32_t nLevel, const char* pszFile, const char* pszFunction,
                             uint32_t nLine, const char* pszLine) {
  if (g_pLogger.load(std::memory_order_acquire) == nullptr) return;
  WriteLogLineUtf8Slow(nLevel, pszFile, pszFunction, nLine, pszLine);
}

}  // namespace vexa_diag
