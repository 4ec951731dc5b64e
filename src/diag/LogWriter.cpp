#include "diag/LogWriter.h"

#include <new>
#include <thread>

std::atomic<ITraceLogger*> g_pLogger{nullptr};

namespace vexa_diag {

CLogWriterShard g_aLogWriters[kLogWriterShards];

size_t NextLogWriterShard() {
  static std::atomic<size_t> s_nNext{0};
  return s_nNext.fetch_add(1, std::memory_order_relaxed) % kLogWriterShards;
}

void WaitForLogWriters() {
  // A shard read as 0 after the pointer was emptied holds no writer that
  // may still have the old object. Writers hold it only for one Write, and
  // new ones see the emptied pointer, so each shard drains promptly.
  for (CLogWriterShard& shard : g_aLogWriters)
    while (shard.lWriters.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

namespace {

void WriteTo(ITraceLogger* pLogger, uint32_t nLevel, const char* pszFile, const char* pszFunction,
             uint32_t nLine, const char* pszLine) {
  pLogger->Write(static_cast<LONG>(nLevel), pszFile != nullptr ? pszFile : "",
                 pszFunction != nullptr ? pszFunction : "", static_cast<LONG>(nLine), pszLine);
}

}  // namespace

void WriteLogLineSlow(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                      const WCHAR* pwszLine, size_t cchLine) {
  CLoggerUse logger;
  ITraceLogger* pLogger = logger.Get();
  if (pLogger == nullptr) return;

  // Up to four UTF-8 bytes per wide character, plus the terminator.
  char szStack[1024];
  size_t cbNeed = cchLine * 4 + 1;
  char* pszHeap = cbNeed <= sizeof(szStack) ? nullptr : new (std::nothrow) char[cbNeed];
  char* psz = pszHeap != nullptr ? pszHeap : szStack;
  if (cbNeed > sizeof(szStack) && pszHeap == nullptr) return;

  int cb = cchLine == 0 ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, pwszLine, static_cast<int>(cchLine), psz,
                                              static_cast<int>(cbNeed - 1), nullptr, nullptr);
  if (cb > 0 || cchLine == 0) {
    psz[cb] = '\0';
    WriteTo(pLogger, nLevel, pszFile, pszFunction, nLine, psz);
  }
  delete[] pszHeap;
}

void WriteLogLineUtf8Slow(uint32_t nLevel, const char* pszFile, const char* pszFunction,
                          uint32_t nLine, const char* pszLine) {
  CLoggerUse logger;
  ITraceLogger* pLogger = logger.Get();
  if (pLogger != nullptr) WriteTo(pLogger, nLevel, pszFile, pszFunction, nLine, pszLine);
}

}  // namespace vexa_diag
