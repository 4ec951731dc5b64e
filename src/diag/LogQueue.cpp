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

// The ring: every line is an entry at a place, one after the other without
// gaps. Places are 64-bit positions that only grow, multiples of 64 (entries
// take whole cache lines, so that threads filling neighbouring entries at
// once do not contend for one line); a position's byte is
// g_ring[position % kLogRingBytes], so an entry may wrap around the end,
// never inside its first 64 bytes. An entry is laid out as
//   uint64 mark: its position + 1 once its line is in, written last
//   uint32 the entry's size in bytes, kIndirect for a line kept in its
//          caller's buffer
//   uint32 byte count of the line
//   the line's bytes, or for kIndirect the address of the caller's buffer
// The writer takes an entry only when its mark names its own place: what a
// place held before is a mark of an older position or text, and text never
// holds a zero byte, which every mark below 2^56 does.
constexpr uint64_t kMask = kLogRingBytes - 1;
constexpr uint32_t kIndirect = 0x80000000u;
constexpr size_t kHeader = 16;
constexpr size_t kIndirectEntry = 64;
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
// Set by the writer thread as the last thing it does in this module.
std::atomic<bool> g_bWriterDone{false};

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

// The writer's sleep, and the start and stop. Made on
// first use and never destroyed: lines may be logged from any static
// destructor, and the exit write-out below runs among them.
struct CSync {
  GenLib::CMutex mutex;
  GenLib::CCondVar cvWriter;
  GenLib::CMutex mutexStartStop;
  int nStarts GUARDED_BY(mutexStartStop) = 0;
  HANDLE hThread GUARDED_BY(mutexStartStop) = nullptr;
};
alignas(CSync) unsigned char g_syncStorage[sizeof(CSync)];
CSync& Sync() {
  static CSync* const s_pSync = new (g_syncStorage) CSync;
  return *s_pSync;
}

uint64_t* MarkAt(uint64_t uPos) { return reinterpret_cast<uint64_t*>(g_ring + (uPos & kMask)); }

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

constexpr size_t kEntryAlign = 64;
size_t EntrySize(size_t cb) { return (kHeader + cb + kEntryAlign - 1) & ~(kEntryAlign - 1); }

void WakeWriter() {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutex);
  sync.cvWriter.Signal();
}

// Writes the staged bytes out and frees the places up to uTo.
void Publish(uint64_t uTo, size_t cbStaged) REQUIRES(g_turn) {
  if (cbStaged != 0) WriteStdoutBytes(g_staging, cbStaged, true);
  g_head.v.store(uTo, std::memory_order_release);
}

// Writes out the lines that are in, in the order of their places, up to the
// first place not yet filled. Returns the bytes written.
size_t DrainFilled() REQUIRES(g_turn) {
  const uint64_t uFrom = g_head.v.load(std::memory_order_relaxed);
  uint64_t uPos = uFrom;
  size_t cbStaged = 0;
  size_t cbAll = 0;
  for (;;) {
    if (__atomic_load_n(MarkAt(uPos), __ATOMIC_ACQUIRE) != uPos + 1) break;
    uint32_t uSize = 0, cb = 0;
    memcpy(&uSize, g_ring + ((uPos + 8) & kMask), sizeof(uSize));
    memcpy(&cb, g_ring + ((uPos + 12) & kMask), sizeof(cb));
    if ((uSize & kIndirect) != 0) {
      uint64_t uAddress = 0;
      memcpy(&uAddress, g_ring + ((uPos + kHeader) & kMask), sizeof(uAddress));
      if (cbStaged != 0) WriteStdoutBytes(g_staging, cbStaged, false);
      cbStaged = 0;
      WriteStdoutBytes(reinterpret_cast<const char*>(static_cast<uintptr_t>(uAddress)), cb, true);
      uPos += kIndirectEntry;
      // The caller waits for its line: let it go now.
      Publish(uPos, 0);
    } else {
      if (cbStaged + cb > kStaging) {
        Publish(uPos, cbStaged);
        cbStaged = 0;
      }
      CopyOut(uPos + kHeader, g_staging + cbStaged, cb);
      cbStaged += cb;
      uPos += uSize;
    }
    cbAll += cb;
  }
  if (uPos != uFrom) Publish(uPos, cbStaged);
  return cbAll;
}

// The caller itself writes out every line up to uPos: a failure line, a
// line kept in the caller's buffer, a line that finds no room, or any line
// while the writer is not running (stopping, or gone at exit). Lines of
// other threads before uPos whose places are taken go out too; one still
// being copied in is waited for.
void DrainUpTo(uint64_t uPos) {
  while (g_head.v.load(std::memory_order_acquire) < uPos) {
    {
      CDrainTurnGuard turn(g_turn);
      DrainFilled();
    }
    if (g_head.v.load(std::memory_order_acquire) < uPos) std::this_thread::yield();
  }
}

// The writer sleeps when nothing came in, or little.
void WriterSleep(bool bEmpty) {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutex);
  g_bWriterAsleep.store(true, std::memory_order_seq_cst);
  if (g_state.load(std::memory_order_seq_cst) == kRunning &&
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
    // The state before the end: a line whose thread still saw the writer
    // running has its place counted in the end read after the stop was seen,
    // so the writer does not leave it behind.
    const bool bStopping = g_state.load(std::memory_order_seq_cst) != kRunning;
    const uint64_t uHead = g_head.v.load(std::memory_order_relaxed);
    const bool bEmpty = g_end.v.load(std::memory_order_seq_cst) == uHead;
    if (bEmpty && bStopping) break;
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
  g_bWriterDone.store(true, std::memory_order_release);
  return 0;
}

void StopWriterThread(CSync& sync) REQUIRES(sync.mutexStartStop) {
  if (sync.hThread == nullptr) return;
  g_state.store(kStopping, std::memory_order_seq_cst);
  WakeWriter();
  WaitForSingleObject(sync.hThread, INFINITE);
  CloseHandle(sync.hThread);
  sync.hThread = nullptr;
  g_state.store(kOff, std::memory_order_seq_cst);
}

// Process exit, or the module unloaded, with the writer still started (a
// host that returns from main without its last UninitializeDll): every line
// goes out. Where the exit has already ended the writer thread (Windows ends
// the other threads first), the one thread left writes the ring out itself;
// the turn may then have ended with its holder, and no other thread can
// take it. Where a thread cannot be joined at this point (Windows: the
// loader's lock is held), the writer is asked to stop and waited for until
// it says it is done, then left to end on its own.
void WriteOutAtExit() NO_THREAD_SAFETY_ANALYSIS {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutexStartStop);
  if (sync.hThread == nullptr) return;
  if (WaitForSingleObject(sync.hThread, 0) == WAIT_OBJECT_0) {
    g_state.store(kOff, std::memory_order_seq_cst);
    DrainFilled();
  } else if (CanJoinThreadAtExit()) {
    StopWriterThread(sync);
  } else {
    g_state.store(kStopping, std::memory_order_seq_cst);
    WakeWriter();
    for (int i = 0; i < 5000 && !g_bWriterDone.load(std::memory_order_acquire); ++i) Sleep(1);
    g_state.store(kOff, std::memory_order_seq_cst);
  }
  if (sync.hThread != nullptr) CloseHandle(sync.hThread);
  sync.hThread = nullptr;
  sync.nStarts = 0;
  FlushStdoutStream();
}

// Made by the first start, so that it is destroyed before every static
// object made earlier, the platform layer's handle table among them.
struct CExitWriteOut {
  CExitWriteOut() = default;
  ~CExitWriteOut() { WriteOutAtExit(); }
  CExitWriteOut(const CExitWriteOut&) = delete;
  CExitWriteOut& operator=(const CExitWriteOut&) = delete;
};

}  // namespace

void StartLogWriter() {
  static CExitWriteOut s_exitWriteOut;
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutexStartStop);
  if (sync.nStarts++ > 0) return;
  g_bWriterDone.store(false, std::memory_order_relaxed);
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
  StopWriterThread(sync);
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
  // The head this thread saw last is enough while the ring has room above
  // it; only a full ring makes it look again (and write out itself).
  static thread_local uint64_t t_uHead = 0;
  if (uEnd - t_uHead > kLogRingBytes) {
    t_uHead = g_head.v.load(std::memory_order_acquire);
    if (uEnd - t_uHead > kLogRingBytes) {
      DrainUpTo(uEnd - kLogRingBytes);
      t_uHead = g_head.v.load(std::memory_order_acquire);
    }
  }

  const uint32_t uSize = static_cast<uint32_t>(cbEntry) | (bIndirect ? kIndirect : 0u);
  const uint32_t uCount = static_cast<uint32_t>(cb);
  memcpy(g_ring + ((uPos + 8) & kMask), &uSize, sizeof(uSize));
  memcpy(g_ring + ((uPos + 12) & kMask), &uCount, sizeof(uCount));
  if (bIndirect) {
    const uint64_t uAddress = reinterpret_cast<uintptr_t>(psz);
    memcpy(g_ring + ((uPos + kHeader) & kMask), &uAddress, sizeof(uAddress));
  } else {
    CopyIn(uPos + kHeader, psz, cb);
  }
  __atomic_store_n(MarkAt(uPos), uPos + 1, __ATOMIC_SEQ_CST);

  // Not running: the writer may be gone already, the line goes out from
  // here.
  if (bWriteOut || bIndirect || g_state.load(std::memory_order_seq_cst) != kRunning) {
    DrainUpTo(uEnd);
  } else if (uEnd - t_uHead >= kWakeFill && g_bWriterAsleep.load(std::memory_order_relaxed)) {
    t_uHead = g_head.v.load(std::memory_order_acquire);
    if (uEnd - t_uHead >= kWakeFill) WakeWriter();
  }
}

void FlushStdout() {
  if (g_state.load(std::memory_order_acquire) != kOff)
    DrainUpTo(g_end.v.load(std::memory_order_seq_cst));
  FlushStdoutStream();
}

}  // namespace vexa_diag
