#include "diag/LogQueue.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "compat/win32.h"
#include "diag/StdoutLine.h"
#include "genlib/Mutex.h"

namespace vexa_diag {

namespace {

// The ring: every line is an entry at an 8-byte aligned place, one after the
// other without gaps, laid out as
//   uint32 header: the entry's size in bytes (0 while its place is not yet
//                  filled), kIndirect for a line kept in its caller's buffer
//   uint32 byte count of the line
//   the line's bytes, or for kIndirect the address of the caller's buffer
// Places are 64-bit positions that only grow; a position's byte is
// g_ring[position % kLogRingBytes], so an entry may wrap around the end.
// Bytes the writer has written out are zero again before their places are
// handed out anew, so a header reads 0 until its line is in.
constexpr uint64_t kMask = kLogRingBytes - 1;
constexpr uint32_t kIndirect = 0x80000000u;
constexpr size_t kHeader = 8;
constexpr size_t kIndirectEntry = 16;
static_assert((kLogRingBytes & kMask) == 0, "the ring's size is a power of two");

// The writer gathers lines here and writes them in one piece.
constexpr size_t kStaging = 256 * 1024;
// A caller that finds the ring this full wakes a sleeping writer; a writer
// that wrote less than kSmallWrite sleeps kIdlePoll before it looks again,
// so that writes stay large while lines trickle in.
constexpr uint64_t kWakeFill = kLogRingBytes / 4;
constexpr size_t kSmallWrite = 64 * 1024;
constexpr auto kIdlePoll = std::chrono::milliseconds(2);

enum EState : int { kOff, kRunning, kStopping };

struct alignas(64) CPosition {
  std::atomic<uint64_t> v{0};
};

alignas(64) unsigned char g_ring[kLogRingBytes];
// Places handed out.
CPosition g_end;
// Everything before this position is written out and its bytes are free.
CPosition g_head;
alignas(64) std::atomic<int> g_state{kOff};
std::atomic<bool> g_bWriterAsleep{false};
// Callers waiting for the head to move (room, or their line written out).
std::atomic<int> g_nWaiters{0};

// One thread at a time takes lines out of the ring: the writer, or while it
// is off or stopping a caller that writes its own line out. A spin turn
// with a sleeping back-off: it is held for one batch, and at process exit
// (below) it must not depend on a thread that may be gone.
class CAPABILITY("mutex") CDrainTurn {
 public:
  void Take() ACQUIRE() {
    for (int i = 0; m_bTaken.exchange(true, std::memory_order_acquire); ++i) {
      if (i < 64)
        std::this_thread::yield();
      else
        Sleep(1);
    }
  }
  void Give() RELEASE() { m_bTaken.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_bTaken{false};
};

class SCOPED_CAPABILITY CDrainTurnGuard {
 public:
  explicit CDrainTurnGuard(CDrainTurn& turn) ACQUIRE(turn) : m_turn(turn) { m_turn.Take(); }
  ~CDrainTurnGuard() RELEASE() { m_turn.Give(); }
  CDrainTurnGuard(const CDrainTurnGuard&) = delete;
  CDrainTurnGuard& operator=(const CDrainTurnGuard&) = delete;

 private:
  CDrainTurn& m_turn;
};

CDrainTurn g_turn;
// Owned by whoever holds the turn.
alignas(64) char g_staging[kStaging];

// The writer's sleep and the callers' waits, and the start and stop. Made on
// first use and never destroyed: lines may be logged from any static
// destructor, and the exit write-out below runs among them.
struct CSync {
  GenLib::CMutex mutex;
  GenLib::CCondVar cvWriter;
  GenLib::CCondVar cvProgress;
  GenLib::CMutex mutexStartStop;
  int nStarts GUARDED_BY(mutexStartStop) = 0;
  HANDLE hThread GUARDED_BY(mutexStartStop) = nullptr;
};
alignas(CSync) unsigned char g_syncStorage[sizeof(CSync)];
CSync& Sync() {
  static CSync* const s_pSync = new (g_syncStorage) CSync;
  return *s_pSync;
}

uint32_t* HeaderAt(uint64_t uPos) { return reinterpret_cast<uint32_t*>(g_ring + (uPos & kMask)); }

void CopyIn(uint64_t uPos, const void* p, size_t cb) {
  size_t off = static_cast<size_t>(uPos & kMask);
  size_t cbFirst = cb < kLogRingBytes - off ? cb : kLogRingBytes - off;
  memcpy(g_ring + off, p, cbFirst);
  memcpy(g_ring, static_cast<const char*>(p) + cbFirst, cb - cbFirst);
}

void CopyOut(uint64_t uPos, void* p, size_t cb) {
  size_t off = static_cast<size_t>(uPos & kMask);
  size_t cbFirst = cb < kLogRingBytes - off ? cb : kLogRingBytes - off;
  memcpy(p, g_ring + off, cbFirst);
  memcpy(static_cast<char*>(p) + cbFirst, g_ring, cb - cbFirst);
}

void ZeroRange(uint64_t uFrom, uint64_t uTo) {
  while (uFrom < uTo) {
    size_t off = static_cast<size_t>(uFrom & kMask);
    uint64_t cbLeft = uTo - uFrom;
    size_t cb = cbLeft < kLogRingBytes - off ? static_cast<size_t>(cbLeft) : kLogRingBytes - off;
    memset(g_ring + off, 0, cb);
    uFrom += cb;
  }
}

size_t EntrySize(size_t cb) { return (kHeader + cb + 7) & ~size_t{7}; }

void WakeWriter() {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutex);
  sync.cvWriter.Signal();
}

// Writes the staged bytes out, frees [uFrom, uTo) and moves the head there.
void Publish(uint64_t uFrom, uint64_t uTo, size_t cbStaged) REQUIRES(g_turn) {
  if (cbStaged != 0) WriteStdoutBytes(g_staging, cbStaged, true);
  ZeroRange(uFrom, uTo);
  g_head.v.store(uTo, std::memory_order_seq_cst);
  if (g_nWaiters.load(std::memory_order_seq_cst) > 0) {
    CSync& sync = Sync();
    GenLib::CMutexLock lock(sync.mutex);
    sync.cvProgress.SignalAll();
  }
}

// Writes out the lines that are in, in the order of their places, up to the
// first place not yet filled. Returns the bytes written.
size_t DrainFilled() REQUIRES(g_turn) {
  uint64_t uFrom = g_head.v.load(std::memory_order_relaxed);
  uint64_t uPos = uFrom;
  size_t cbStaged = 0;
  size_t cbAll = 0;
  for (;;) {
    uint32_t uHeader = __atomic_load_n(HeaderAt(uPos), __ATOMIC_ACQUIRE);
    if (uHeader == 0) break;
    uint32_t cb = 0;
    memcpy(&cb, g_ring + ((uPos + 4) & kMask), sizeof(cb));
    if ((uHeader & kIndirect) != 0) {
      uint64_t uAddress = 0;
      CopyOut(uPos + kHeader, &uAddress, sizeof(uAddress));
      if (cbStaged != 0) WriteStdoutBytes(g_staging, cbStaged, false);
      cbStaged = 0;
      WriteStdoutBytes(reinterpret_cast<const char*>(static_cast<uintptr_t>(uAddress)), cb, true);
      uPos += kIndirectEntry;
      // The caller waits for its line: let it go now.
      Publish(uFrom, uPos, 0);
      uFrom = uPos;
    } else {
      if (cbStaged + cb > kStaging) {
        Publish(uFrom, uPos, cbStaged);
        uFrom = uPos;
        cbStaged = 0;
      }
      CopyOut(uPos + kHeader, g_staging + cbStaged, cb);
      cbStaged += cb;
      uPos += uHeader;
    }
    cbAll += cb;
  }
  if (uPos != uFrom) Publish(uFrom, uPos, cbStaged);
  return cbAll;
}

// While the writer is not running (off, stopping, or gone at exit), the
// caller itself writes out every line up to uPos.
void DrainUpTo(uint64_t uPos) {
  while (g_head.v.load(std::memory_order_acquire) < uPos) {
    {
      CDrainTurnGuard turn(g_turn);
      DrainFilled();
    }
    if (g_head.v.load(std::memory_order_acquire) < uPos) std::this_thread::yield();
  }
}

// Returns once the head has reached uPos.
void WaitForHead(uint64_t uPos) {
  CSync& sync = Sync();
  while (g_head.v.load(std::memory_order_acquire) < uPos) {
    if (g_state.load(std::memory_order_seq_cst) != kRunning) {
      DrainUpTo(uPos);
      return;
    }
    GenLib::CMutexLock lock(sync.mutex);
    g_nWaiters.fetch_add(1, std::memory_order_seq_cst);
    sync.cvWriter.Signal();
    // Time-limited, so that a stop that begins meanwhile is seen.
    if (g_head.v.load(std::memory_order_seq_cst) < uPos)
      sync.cvProgress.WaitUntil(sync.mutex,
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    g_nWaiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// The writer sleeps when nothing waits for it, or when little came in.
void WriterSleep(bool bEmpty) {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutex);
  g_bWriterAsleep.store(true, std::memory_order_seq_cst);
  if (g_nWaiters.load(std::memory_order_seq_cst) == 0 &&
      g_state.load(std::memory_order_seq_cst) == kRunning &&
      (!bEmpty ||
       g_end.v.load(std::memory_order_seq_cst) == g_head.v.load(std::memory_order_relaxed)))
    sync.cvWriter.WaitUntil(sync.mutex, std::chrono::steady_clock::now() + kIdlePoll);
  g_bWriterAsleep.store(false, std::memory_order_relaxed);
}

unsigned __stdcall WriterMain(void*) {
  int nIdle = 0;
  for (;;) {
    size_t cb;
    {
      CDrainTurnGuard turn(g_turn);
      cb = DrainFilled();
    }
    const uint64_t uHead = g_head.v.load(std::memory_order_relaxed);
    const bool bEmpty = g_end.v.load(std::memory_order_seq_cst) == uHead;
    if (bEmpty && g_state.load(std::memory_order_seq_cst) != kRunning) break;
    if (bEmpty || (cb != 0 && cb < kSmallWrite)) {
      nIdle = 0;
      WriterSleep(bEmpty);
    } else if (cb == 0) {
      // A place is taken whose line is still being copied in.
      if (++nIdle < 64) {
        std::this_thread::yield();
      } else {
        nIdle = 0;
        WriterSleep(false);
      }
    }
  }
  return 0;
}

void StopWriterThread() REQUIRES(Sync().mutexStartStop) {
  CSync& sync = Sync();
  if (sync.hThread == nullptr) return;
  g_state.store(kStopping, std::memory_order_seq_cst);
  WakeWriter();
  WaitForSingleObject(sync.hThread, INFINITE);
  CloseHandle(sync.hThread);
  sync.hThread = nullptr;
  g_state.store(kOff, std::memory_order_seq_cst);
}

// Process exit with the writer still started (a host that returns from main
// without its last UninitializeDll): every line goes out. Where the exit has
// already ended the writer thread (Windows ends the other threads first),
// the one thread left writes the ring out itself; the turn may then have
// ended with its holder, and no other thread can take it.
void WriteOutAtExit() NO_THREAD_SAFETY_ANALYSIS {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutexStartStop);
  if (sync.hThread == nullptr) return;
  if (WaitForSingleObject(sync.hThread, 0) != WAIT_OBJECT_0) {
    StopWriterThread();
  } else {
    g_state.store(kOff, std::memory_order_seq_cst);
    CloseHandle(sync.hThread);
    sync.hThread = nullptr;
    DrainFilled();
  }
  sync.nStarts = 0;
  FlushStdoutStream();
}

struct CExitWriteOut {
  CExitWriteOut() { Sync(); }
  ~CExitWriteOut() { WriteOutAtExit(); }
  CExitWriteOut(const CExitWriteOut&) = delete;
  CExitWriteOut& operator=(const CExitWriteOut&) = delete;
};
CExitWriteOut g_exitWriteOut;

}  // namespace

void StartLogWriter() {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutexStartStop);
  if (sync.nStarts++ > 0) return;
  g_state.store(kRunning, std::memory_order_seq_cst);
  unsigned uTid = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, WriterMain, nullptr, 0, &uTid);
  if (h == 0) {
    // No thread: lines keep going straight to standard output.
    g_state.store(kOff, std::memory_order_seq_cst);
    return;
  }
  sync.hThread = reinterpret_cast<HANDLE>(h);
}

void StopLogWriter() {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutexStartStop);
  if (sync.nStarts == 0) return;
  if (--sync.nStarts > 0) return;
  StopWriterThread();
}

void PostStdoutLine(const char* psz, size_t cb, bool bWriteOut) {
  if (cb == 0) return;
  if (g_state.load(std::memory_order_acquire) == kOff) {
    WriteStdoutBytes(psz, cb, bWriteOut);
    return;
  }
  const bool bIndirect = cb > kLogInlineBytes;
  const size_t cbEntry = bIndirect ? kIndirectEntry : EntrySize(cb);
  // The one step shared with the other threads: taking the place.
  const uint64_t uPos = g_end.v.fetch_add(cbEntry, std::memory_order_seq_cst);
  const uint64_t uEnd = uPos + cbEntry;
  uint64_t uHead = g_head.v.load(std::memory_order_acquire);
  if (uEnd - uHead > kLogRingBytes) {
    WaitForHead(uEnd - kLogRingBytes);
    uHead = g_head.v.load(std::memory_order_acquire);
  }

  uint32_t uCount = static_cast<uint32_t>(cb);
  memcpy(g_ring + ((uPos + 4) & kMask), &uCount, sizeof(uCount));
  if (bIndirect) {
    uint64_t uAddress = reinterpret_cast<uintptr_t>(psz);
    CopyIn(uPos + kHeader, &uAddress, sizeof(uAddress));
  } else {
    CopyIn(uPos + kHeader, psz, cb);
  }
  __atomic_store_n(HeaderAt(uPos), static_cast<uint32_t>(cbEntry) | (bIndirect ? kIndirect : 0u),
                   __ATOMIC_SEQ_CST);

  if (g_state.load(std::memory_order_seq_cst) != kRunning) {
    // The writer may be gone already: the line goes out from here.
    DrainUpTo(uEnd);
  } else if (bWriteOut || bIndirect) {
    WaitForHead(uEnd);
  } else if (uEnd - uHead >= kWakeFill && g_bWriterAsleep.load(std::memory_order_relaxed)) {
    WakeWriter();
  }
}

void FlushStdout() {
  if (g_state.load(std::memory_order_acquire) != kOff)
    WaitForHead(g_end.v.load(std::memory_order_seq_cst));
  FlushStdoutStream();
}

}  // namespace vexa_diag
