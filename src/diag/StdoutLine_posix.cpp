#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "diag/LogQueue.h"
#include "diag/LogWriter.h"
#include "diag/StdoutLine.h"

namespace vexa_diag {

// The module's threads take turns at standard output here before the
// stream's own lock. A writer holds the turn only to copy one line into the
// stream's buffer (and now and then to write the buffer out). A writer that
// finds it taken watches it for a short moment, then sleeps on the turn's
// futex word until the holder hands it on: a yield loop kept every waiting
// thread running, and under load a holder preempted inside the turn left its
// waiters burning whole time slices. The word is 0 (free), 1 (taken) or 2
// (taken, and a writer may sleep on it); only a release of 2 makes a system
// call.
class CStdoutTurn {
 public:
  CStdoutTurn() {
    uint32_t u = 0;
    if (s_uState.compare_exchange_strong(u, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      u = 0;
      if (s_uState.load(std::memory_order_relaxed) == 0 &&
          s_uState.compare_exchange_strong(u, 1, std::memory_order_acquire))
        return;
    }
    // From here on the turn is taken as 2, so that its release wakes the
    // next sleeper even when this writer did not have to sleep.
    while (s_uState.exchange(2, std::memory_order_acquire) != 0) FutexWait(2);
  }
  ~CStdoutTurn() {
    if (s_uState.exchange(0, std::memory_order_release) == 2) FutexWakeOne();
  }
  CStdoutTurn(const CStdoutTurn&) = delete;
  CStdoutTurn& operator=(const CStdoutTurn&) = delete;

 private:
  static constexpr int kSpins = 40;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static uint32_t* Word() { return reinterpret_cast<uint32_t*>(&s_uState); }
  static void FutexWait(uint32_t uExpected) {
    syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, uExpected, nullptr, nullptr, 0);
  }
  static void FutexWakeOne() {
    syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                    std::atomic<uint32_t>::is_always_lock_free,
                "a futex word is a plain 32-bit word");
  static std::atomic<uint32_t> s_uState;
};

std::atomic<uint32_t> CStdoutTurn::s_uState{0};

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

// A byte buffer that lives on the stack when it can.
class CByteBuffer {
 public:
  explicit CByteBuffer(size_t cb)
      : m_pHeap(cb <= sizeof(m_stack) ? nullptr : new (std::nothrow) char[cb]) {
    m_p = cb <= sizeof(m_stack) ? m_stack : m_pHeap;
  }
  ~CByteBuffer() { delete[] m_pHeap; }
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;
  char* Get() const { return m_p; }

 private:
  // Room for the UTF-8 of the log call's longest line on its usual path.
  char m_stack[4 * 1024 + 2];
  char* m_pHeap;
  char* m_p;
};

}  // namespace

// Copies the bytes into the stream in one piece, and writes the stream out
// with them when asked.
void WriteStdoutBytes(const char* psz, size_t cb, bool bFlush) {
  CStdoutTurn turn;
  fwrite(psz, 1, cb, stdout);
  if (bFlush) fflush(stdout);
}

void WriteStdoutLine(const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  if (cchLine == 0) return;
  // Up to four UTF-8 bytes per character.
  CByteBuffer buffer(cchLine * 4);
  if (buffer.Get() == nullptr) return;
  PostStdoutLine(buffer.Get(), EncodeLine(pwszLine, cchLine, buffer.Get()), bFlush);
}

void EmitLogLine(uint32_t nLevel, const char* pszFile, const char* pszFunction, uint32_t nLine,
                 const WCHAR* pwszLine, size_t cchLine, bool bFlush) {
  // Up to four UTF-8 bytes per character, then the line break and the
  // terminator. The one UTF-8 text serves the logging object and standard
  // output: the logging object's conversion gives these same bytes.
  CByteBuffer buffer(cchLine * 4 + 2);
  char* psz = buffer.Get();
  if (psz == nullptr) return;
  size_t cb = EncodeLine(pwszLine, cchLine, psz);
  psz[cb] = '\0';
  // The logging object, when it runs, gets the line without an added line
  // break.
  WriteLogLineUtf8(nLevel, pszFile, pszFunction, nLine, psz);
  if (cb == 0 || psz[cb - 1] != '\n') psz[cb++] = '\n';
  PostStdoutLine(psz, cb, bFlush);
}

void FlushStdoutStream() {
  CStdoutTurn turn;
  fflush(stdout);
}

bool CanJoinThreadAtExit() { return true; }

}  // namespace vexa_diag
