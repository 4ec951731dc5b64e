#include "diag/LogQueue.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "compat/win32.h"
#include "diag/LogClock.h"
#include "diag/StdoutLine.h"
#include "genlib/Mutex.h"

namespace vexa_diag {

namespace {

// A lane: the bytes of the lines of one thread, in that thread's order. Each
// entry is
//   uint64 time: LogClockNow() read after the thread announced the line
//   uint32 the entry's size in bytes (a multiple of 16), kIndirect for a
//          line kept in its caller's buffer
//   uint32 byte count of the line
//   the line's bytes, or for kIndirect the address of the caller's buffer
// Positions only grow; a position's byte is data[position % kLaneBytes], so
// the text may wrap around the end, a header never does.
constexpr size_t kLaneBytes = kLogLaneBytes;
constexpr size_t kLanes = kLogLanes;
constexpr size_t kSharedLaneBytes = kLogSharedLaneBytes;
constexpr uint32_t kIndirect = 0x80000000u;
constexpr size_t kHeader = 16;
constexpr uint64_t kIdle = ~uint64_t{0};
// The owner of a lane taken by no thread (the shared lane's, always).
constexpr DWORD kFree = 0;

// The writer gathers lines here and writes them in one piece.
constexpr size_t kStaging = kLogStagingBytes;
constexpr size_t kSmallWrite = 64 * 1024;
// The writer's sleep after a pass that wrote little: short while lines come,
// doubled after each pass that found none, so that an idle module's writer
// wakes some sixty times a second instead of two thousand (a lane a quarter
// full, a failure line and the stop wake it at once).
constexpr auto kIdlePollMin = std::chrono::microseconds(500);
constexpr auto kIdlePollMax = std::chrono::microseconds(16000);
// Passes between two looks at which lane owners have ended.
constexpr unsigned kReclaimEvery = 256;
// Lines a thread without a lane logs on the shared lane before it asks the
// pool again.
constexpr unsigned kRetryPool = 1024;

enum EState : int { kOff, kRunning, kStopping };

struct CLaneHead {
  // Written by the lane's thread only (the shared lane's: under its lock).
  // kIdle, or while a line is being put in, the time of the thread's line
  // before it (the new line's time is not smaller).
  std::atomic<uint64_t> since{kIdle};
  // Bytes put in.
  std::atomic<uint64_t> end{0};
  alignas(64) std::atomic<uint64_t> head{0};  // bytes taken out; by the drain turn only
  alignas(64) std::atomic<DWORD> owner{kFree};
};

template <size_t N>
struct alignas(64) CLaneOf : CLaneHead {
  static constexpr size_t kBytes = N;
  alignas(64) unsigned char data[N];
};

using CLane = CLaneOf<kLaneBytes>;
using CSharedLane = CLaneOf<kSharedLaneBytes>;
static_assert(sizeof(CLane) * kLanes + sizeof(CSharedLane) + kStaging <=
                  kLogQueueBytes + (kLanes + 1) * 3 * 64,
              "the queue's memory is the header's bound and the lanes' headers");
static_assert((kLaneBytes & (kLaneBytes - 1)) == 0 &&
                  (kSharedLaneBytes & (kSharedLaneBytes - 1)) == 0,
              "a lane's size is a power of two");

CLane g_lanes[kLanes];
CSharedLane g_shared;

// Read by every line: on a cache line of its own that only a start or a
// stop writes.
alignas(64) std::atomic<int> g_state{kOff};
alignas(64) std::atomic<bool> g_bWriterAsleep{false};
// Set by the writer thread as the last thing it does in this module.
std::atomic<bool> g_bWriterDone{false};
// Every line whose time is below this is written out.
alignas(64) std::atomic<uint64_t> g_uDoneBelow{0};

// A spin turn with a sleeping back-off: it is held for one pass, and at
// process exit (below) it must not depend on a thread that may be gone.
class CAPABILITY("mutex") CSpinTurn {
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

class SCOPED_CAPABILITY CSpinGuard {
 public:
  explicit CSpinGuard(CSpinTurn& turn) ACQUIRE(turn) : m_turn(turn) { m_turn.Take(); }
  ~CSpinGuard() RELEASE() { m_turn.Give(); }
  CSpinGuard(const CSpinGuard&) = delete;
  CSpinGuard& operator=(const CSpinGuard&) = delete;

 private:
  CSpinTurn& m_turn;
};

// One thread at a time takes lines out: the writer, or a caller that writes
// its own line out.
CSpinTurn g_turn;
// Threads without a lane of their own take turns at the shared lane.
CSpinTurn g_sharedTurn;
alignas(64) char g_staging[kStaging];
// Passes made; its update orders a pass's clock reading before its looks at
// the lanes (a locked step, a full barrier).
std::atomic<unsigned> g_nPasses{0};

// The writer's sleep, and the start and stop. Made on first use and never
// destroyed: lines may be logged from any static destructor, and the exit
// write-out below runs among them.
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

void WakeWriter() {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutex);
  sync.cvWriter.Signal();
}

// The bytes a thread writes next in its lane were last read by the writer,
// on another core: asking for them ahead, for writing, lets that transfer
// run while the thread does other work instead of inside its next line.
constexpr uint64_t kPrefetchAhead = 512;
inline void PrefetchForWrite(const unsigned char* p) {
#if defined(__x86_64__) || defined(__i386__)
  // A no-op on processors without it.
  __asm__ volatile("prefetchw %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Only the caller that finds the writer asleep first wakes it: the others
// would each take the writer's lock and make a system call until it runs.
void WakeWriterIfAsleep() {
  if (g_bWriterAsleep.load(std::memory_order_relaxed) &&
      g_bWriterAsleep.exchange(false, std::memory_order_relaxed))
    WakeWriter();
}

constexpr size_t kLaneCount = kLanes + 1;
CLaneHead& LaneAt(size_t i) {
  return i < kLanes ? static_cast<CLaneHead&>(g_lanes[i]) : static_cast<CLaneHead&>(g_shared);
}
unsigned char* DataOf(size_t i) { return i < kLanes ? g_lanes[i].data : g_shared.data; }
size_t BytesOf(size_t i) { return i < kLanes ? kLaneBytes : kSharedLaneBytes; }

void CopyIn(unsigned char* pData, size_t cbData, uint64_t uPos, const void* p, size_t cb) {
  size_t off = static_cast<size_t>(uPos & (cbData - 1));
  size_t cbFirst = cb < cbData - off ? cb : cbData - off;
  memcpy(pData + off, p, cbFirst);
  memcpy(pData, static_cast<const char*>(p) + cbFirst, cb - cbFirst);
}

void CopyOut(const unsigned char* pData, size_t cbData, uint64_t uPos, void* p, size_t cb) {
  size_t off = static_cast<size_t>(uPos & (cbData - 1));
  size_t cbFirst = cb < cbData - off ? cb : cbData - off;
  memcpy(p, pData + off, cbFirst);
  memcpy(static_cast<char*>(p) + cbFirst, pData, cb - cbFirst);
}

size_t EntrySize(size_t cb) { return (kHeader + cb + 15) & ~size_t{15}; }

struct CEntry {
  uint64_t uTime;
  uint32_t uSize;
  uint32_t cb;
};

CEntry EntryAt(size_t iLane, uint64_t uPos) {
  CEntry e;
  memcpy(&e, DataOf(iLane) + (uPos & (BytesOf(iLane) - 1)), sizeof(e));
  return e;
}

struct CPass {
  size_t cb = 0;
  bool bEmpty = true;
};

// Passes the lane on from its owner to dwTo (kFree: back to the pool) when
// the owner has ended and every line of the lane is out.
bool PassOnIfDone(CLane& lane, DWORD dwTo) {
  DWORD dwOwner = lane.owner.load(std::memory_order_acquire);
  if (dwOwner == kFree) return false;
  if (lane.since.load(std::memory_order_acquire) != kIdle) return false;
  if (lane.end.load(std::memory_order_acquire) != lane.head.load(std::memory_order_acquire))
    return false;
  if (!LogThreadHasEnded(dwOwner)) return false;
  return lane.owner.compare_exchange_strong(dwOwner, dwTo, std::memory_order_seq_cst);
}

// Lanes whose thread ended and whose lines are all out go back to the pool.
void Reclaim() {
  for (size_t i = 0; i < kLanes; ++i) PassOnIfDone(g_lanes[i], kFree);
}

// One pass: writes out, in the order of their times, every line whose time
// is below the smallest time a line may still get (bAll: every line put in,
// at exit, where a thread may have ended amid a line). Equal times keep the
// order of the lanes; a lane's own lines keep their order.
CPass DrainPass(bool bAll) REQUIRES(g_turn) {
  uint64_t uBelow = LogClockNowFenced();
  const unsigned nPass = g_nPasses.fetch_add(1, std::memory_order_seq_cst);
  uint64_t aEnd[kLaneCount] = {};
  uint64_t aPos[kLaneCount] = {};
  bool aTaken[kLaneCount] = {};
  size_t aActive[kLaneCount];
  size_t nActive = 0;
  CPass pass;
  for (size_t i = 0; i < kLaneCount; ++i) {
    CLaneHead& lane = LaneAt(i);
    if (lane.owner.load(std::memory_order_seq_cst) == kFree && i < kLanes) continue;
    const uint64_t uSince = lane.since.load(std::memory_order_seq_cst);
    if (uSince != kIdle) {
      pass.bEmpty = false;
      if (uSince < uBelow) uBelow = uSince;
    }
    aEnd[i] = lane.end.load(std::memory_order_acquire);
    aPos[i] = lane.head.load(std::memory_order_relaxed);
    if (aPos[i] != aEnd[i]) {
      pass.bEmpty = false;
      aTaken[i] = true;
      aActive[nActive++] = i;
    }
  }
  if (bAll) uBelow = kIdle;

  size_t cbStaged = 0;
  auto publish = [&] {
    if (cbStaged != 0) WriteStdoutBytes(g_staging, cbStaged, true);
    cbStaged = 0;
    for (size_t k = 0; k < kLaneCount; ++k)
      if (aTaken[k]) LaneAt(k).head.store(aPos[k], std::memory_order_release);
  };
  for (;;) {
    size_t kBest = nActive;
    uint64_t uBest = 0;
    for (size_t k = 0; k < nActive; ++k) {
      const size_t i = aActive[k];
      const uint64_t uTime = EntryAt(i, aPos[i]).uTime;
      if (uTime >= uBelow && !bAll) continue;
      if (kBest == nActive || uTime < uBest) {
        kBest = k;
        uBest = uTime;
      }
    }
    if (kBest == nActive) break;
    const size_t i = aActive[kBest];
    const CEntry e = EntryAt(i, aPos[i]);
    if ((e.uSize & kIndirect) != 0) {
      uint64_t uAddress = 0;
      CopyOut(DataOf(i), BytesOf(i), aPos[i] + kHeader, &uAddress, sizeof(uAddress));
      if (cbStaged != 0) WriteStdoutBytes(g_staging, cbStaged, false);
      cbStaged = 0;
      WriteStdoutBytes(reinterpret_cast<const char*>(static_cast<uintptr_t>(uAddress)), e.cb, true);
      aPos[i] += e.uSize & ~kIndirect;
      publish();
    } else {
      if (cbStaged + e.cb > kStaging) publish();
      CopyOut(DataOf(i), BytesOf(i), aPos[i] + kHeader, g_staging + cbStaged, e.cb);
      cbStaged += e.cb;
      aPos[i] += e.uSize;
    }
    pass.cb += e.cb;
    if (aPos[i] == aEnd[i]) aActive[kBest] = aActive[--nActive];
  }
  publish();
  // A later pass may find a lower bound (a thread amid a line whose last
  // line came before the earlier pass's time); what was out stays out.
  if (!bAll && uBelow > g_uDoneBelow.load(std::memory_order_relaxed))
    g_uDoneBelow.store(uBelow, std::memory_order_release);
  if (nPass % kReclaimEvery == 0) Reclaim();
  return pass;
}

// Returns once every line with a time at most uTime is written out.
void DrainThrough(uint64_t uTime) {
  while (g_uDoneBelow.load(std::memory_order_acquire) <= uTime) {
    {
      CSpinGuard turn(g_turn);
      if (g_uDoneBelow.load(std::memory_order_acquire) > uTime) return;
      DrainPass(false);
    }
    if (g_uDoneBelow.load(std::memory_order_acquire) <= uTime) std::this_thread::yield();
  }
}

void WriterSleep(std::chrono::microseconds sleep) {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutex);
  g_bWriterAsleep.store(true, std::memory_order_seq_cst);
  if (g_state.load(std::memory_order_seq_cst) == kRunning)
    sync.cvWriter.WaitUntil(sync.mutex, std::chrono::steady_clock::now() + sleep);
  g_bWriterAsleep.store(false, std::memory_order_relaxed);
}

unsigned __stdcall WriterMain(void*) {
  std::chrono::microseconds sleep = kIdlePollMin;
  for (;;) {
    CPass pass;
    bool bStopping;
    {
      CSpinGuard turn(g_turn);
      // The state before the lanes: a line whose thread still saw the
      // writer running was announced before the stop, so a pass after the
      // stop was seen finds it, and the writer does not leave it behind.
      bStopping = g_state.load(std::memory_order_seq_cst) != kRunning;
      pass = DrainPass(false);
    }
    if (pass.bEmpty && bStopping) break;
    if (pass.cb == 0 && pass.bEmpty) {
      sleep = sleep * 2 < kIdlePollMax ? sleep * 2 : kIdlePollMax;
    } else {
      sleep = kIdlePollMin;
    }
    if (pass.cb < kSmallWrite) WriterSleep(sleep);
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
// the other threads first), the one thread left writes the lanes out itself,
// every line in them whatever its time; the turn may then have ended with
// its holder, and no other thread can take it. Where a thread cannot be
// joined at this point (Windows: the loader's lock is held), the writer is
// asked to stop and waited for until it says it is done, then left to end
// on its own.
void WriteOutAtExit() NO_THREAD_SAFETY_ANALYSIS {
  CSync& sync = Sync();
  GenLib::CMutexLock lock(sync.mutexStartStop);
  if (sync.hThread == nullptr) return;
  if (WaitForSingleObject(sync.hThread, 0) == WAIT_OBJECT_0) {
    g_state.store(kOff, std::memory_order_seq_cst);
    DrainPass(true);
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

// The calling thread's lane (trivially destructible: no handler at the
// thread's end keeps the module loaded).
struct CThreadLane {
  size_t iLane;
  uint64_t uHead;  // the lane's head as last seen
  uint64_t uLast;  // time of the thread's last line
  unsigned nUntilRetry;
};
thread_local CThreadLane t_lane = {kLaneCount, 0, 0, 0};

// A free lane, else one whose thread has ended with every line out (the
// writer gives those back only now and then), else kLanes: the shared lane.
size_t TakeLane() {
  const DWORD dwTid = GetCurrentThreadId();
  for (size_t i = 0; i < kLanes; ++i) {
    DWORD dwFree = kFree;
    if (g_lanes[i].owner.load(std::memory_order_relaxed) == kFree &&
        g_lanes[i].owner.compare_exchange_strong(dwFree, dwTid, std::memory_order_seq_cst))
      return i;
  }
  for (size_t i = 0; i < kLanes; ++i)
    if (PassOnIfDone(g_lanes[i], dwTid)) return i;
  return kLanes;
}

// Puts one entry in lane i; the caller owns the lane. Returns its time.
uint64_t PutEntry(size_t iLane, const char* psz, size_t cb, bool bIndirect) {
  CLaneHead& lane = LaneAt(iLane);
  unsigned char* pData = DataOf(iLane);
  const size_t cbData = BytesOf(iLane);
  const size_t cbEntry = bIndirect ? kHeader + 16 : EntrySize(cb);
  const uint64_t uEnd = lane.end.load(std::memory_order_relaxed);
  const bool bShared = iLane == kLanes;
  uint64_t uHead = bShared ? lane.head.load(std::memory_order_acquire) : t_lane.uHead;
  if (uEnd + cbEntry - uHead > cbData) {
    uHead = lane.head.load(std::memory_order_acquire);
    // No room: the writer is given a moment, then the lines before this
    // one go out from here.
    for (int i = 0; uEnd + cbEntry - uHead > cbData; ++i) {
      if (i < 256 && g_state.load(std::memory_order_relaxed) == kRunning) {
        WakeWriterIfAsleep();
      } else {
        DrainThrough(LogClockNow());
      }
      uHead = lane.head.load(std::memory_order_acquire);
      if (uEnd + cbEntry - uHead > cbData) std::this_thread::yield();
    }
  }
  if (!bShared) t_lane.uHead = uHead;
  // Announce the line, then read the clock: a pass that does not see the
  // announcement read its own time before this thread reads it.
  lane.since.store(t_lane.uLast, std::memory_order_seq_cst);
  const uint64_t uTime = LogClockNow();
  CEntry e{uTime, static_cast<uint32_t>(cbEntry) | (bIndirect ? kIndirect : 0u),
           static_cast<uint32_t>(cb)};
  memcpy(pData + (uEnd & (cbData - 1)), &e, sizeof(e));
  if (bIndirect) {
    const uint64_t uAddress = reinterpret_cast<uintptr_t>(psz);
    CopyIn(pData, cbData, uEnd + kHeader, &uAddress, sizeof(uAddress));
  } else {
    CopyIn(pData, cbData, uEnd + kHeader, psz, cb);
  }
  lane.end.store(uEnd + cbEntry, std::memory_order_release);
  lane.since.store(kIdle, std::memory_order_release);
  t_lane.uLast = uTime;
  PrefetchForWrite(pData + ((uEnd + cbEntry + kPrefetchAhead) & (cbData - 1)));
  PrefetchForWrite(pData + ((uEnd + cbEntry + kPrefetchAhead + 64) & (cbData - 1)));
  if (!bShared && uEnd + cbEntry - uHead >= cbData / 4 &&
      g_bWriterAsleep.load(std::memory_order_relaxed)) {
    t_lane.uHead = lane.head.load(std::memory_order_acquire);
    if (uEnd + cbEntry - t_lane.uHead >= cbData / 4) WakeWriterIfAsleep();
  }
  return uTime;
}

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
  CThreadLane& me = t_lane;
  if (me.iLane >= kLanes && me.nUntilRetry-- == 0) {
    me.iLane = TakeLane();
    me.uHead = me.iLane < kLanes ? g_lanes[me.iLane].head.load(std::memory_order_acquire) : 0;
    me.nUntilRetry = kRetryPool;
  }
  const size_t cbData = me.iLane < kLanes ? kLaneBytes : kSharedLaneBytes;
  const bool bIndirect = EntrySize(cb) > cbData / 4;
  uint64_t uTime;
  if (me.iLane < kLanes) {
    uTime = PutEntry(me.iLane, psz, cb, bIndirect);
  } else {
    CSpinGuard shared(g_sharedTurn);
    uTime = PutEntry(kLanes, psz, cb, bIndirect);
  }
  // A clock in coarse steps: the call returns only once the clock is past
  // the line's time, so that a line any thread logs after this call
  // returned (after it in happens-before) gets a larger time.
  if (LogClockIsCoarse())
    for (int i = 0; LogClockNow() == uTime; ++i)
      if (i >= 64) std::this_thread::yield();
  if (bWriteOut || bIndirect || g_state.load(std::memory_order_seq_cst) != kRunning)
    DrainThrough(uTime);
}

void FlushStdout() {
  if (g_state.load(std::memory_order_acquire) != kOff) DrainThrough(LogClockNow());
  FlushStdoutStream();
}

}  // namespace vexa_diag
