#include <stdio.h>

#include <atomic>
#include <new>
#include <thread>

#include "diag/StdoutLine.h"

namespace vexa_diag {

// The module's threads take turns at standard output here before the
// stream's own lock. A writer holds the turn only to copy one line into the
// stream's buffer (and now and then to write the buffer out), so a writer
// that finds it taken watches it for a moment, then yields, instead of
// sleeping at once: on the stream's lock every collision cost a sleep and a
// wake-up, which made four threads logging together slower than one.
class CStdoutTurn {
 public:
  CStdoutTurn() {
    for (int i = 0;; ++i) {
      if (!s_bTaken.load(std::memory_order_relaxed) &&
          !s_bTaken.exchange(true, std::memory_order_acquire))
        return;
      if (i < kSpins)
        Pause();
      else
        std::this_thread::yield();
    }
  }
  ~CStdoutTurn() { s_bTaken.store(false, std::memory_order_release); }
  CStdoutTurn(const CStdoutTurn&) = delete;
  CStdoutTurn& operator=(const CStdoutTurn&) = delete;

 private:
  static constexpr int kSpins = 100;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static std::atomic<bool> s_bTaken;
};

std::atomic<bool> CStdoutTurn::s_bTaken{false};

namespace {

// UTF-8 of one line, as the platform layer's conversion gives it (a
// surrogate or a value past U+10FFFF becomes U+FFFD), in one pass and
// without a size query: every line of the module passes here, and nearly
// all of it is ASCII.
size_t EncodeLine(const WCHAR* pwszLine, size_t cchLine, char* psz) {
  // ASCII lines (most of them) in one plain pass; the rest again below.
  uint32_t uAll = 0;
  for (size_t i = 0; i < cchLine; ++i) {
    uint32_t u = static_cast<uint32_t>(pwszLine[i]);
    uAll |= u;
    psz[i] = static_cast<char>(u);
  }
  if (uAll < 0x80) return cchLine;
  size_t cb = 0;
  for (size_t i = 0; i < cchLine; ++i) {
    uint32_t u = static_cast<uint32_t>(pwszLine[i]);
    if (u < 0x80) {
      psz[cb++] = static_cast<char>(u);
      continue;
    }
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 0xFFFD;
    if (u < 0x800) {
      psz[cb++] = static_cast<char>(0xC0 | (u >> 6));
    } else if (u < 0x10000) {
      psz[cb++] = static_cast<char>(0xE0 | (u >> 12));
      psz[cb++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    } else {
      psz[cb++] = static_cast<char>(0xF0 | (u >> 18));
      psz[cb++] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      psz[cb++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    psz[cb++] = static_cast<char>(0x80 | (u & 0x3F));
  }
  return cb;
}

}  // namespace

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  if (cchLine == 0) return;
  // Up to four UTF-8 bytes per character.
  char szStack[1024];
  size_t cbNeed = cchLine * 4;
  char* psz = cbNeed <= sizeof(szStack) ? szStack : new (std::nothrow) char[cbNeed];
  if (psz == nullptr) return;
  size_t cb = EncodeLine(pwszLine, cchLine, psz);
  {
    CStdoutTurn turn;
    fwrite(psz, 1, cb, stdout);
    if (bFlush) fflush(stdout);
  }
  if (psz != szStack) delete[] psz;
}

void FlushStdout() {
  CStdoutTurn turn;
  fflush(stdout);
}

}  // namespace vexa_diag
