// The handle table and the common wait of kernel objects.
#include "compat/posix/handles.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "compat/posix/errors.h"
#include "compat/posix/never_destroyed.h"
#include "compat/posix/sync.h"
#include "genlib/ThreadAnnotations.h"

namespace compat {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

uint32_t* FutexWord(std::atomic<uint32_t>* pWord) { return reinterpret_cast<uint32_t*>(pWord); }

// Sleeps while *pWord is uValue, until woken or the absolute deadline on the
// monotonic clock (null: none); false once the deadline has passed.
bool FutexWait(std::atomic<uint32_t>* pWord, uint32_t uValue, const timespec* pDeadline) {
  const long nRet = syscall(SYS_futex, FutexWord(pWord), FUTEX_WAIT_BITSET_PRIVATE, uValue,
                            pDeadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(nRet != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* pWord, int nWake) {
  syscall(SYS_futex, FutexWord(pWord), FUTEX_WAKE_PRIVATE, nWake, nullptr, nullptr, 0);
}

// std::shared_mutex with the annotations, so the analysis checks the shards'
// maps against their locks.
class CAPABILITY("mutex") CSharedMutex {
 public:
  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

 private:
  std::shared_mutex m_mutex;
};

class SCOPED_CAPABILITY CExclusiveGuard {
 public:
  explicit CExclusiveGuard(CSharedMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~CExclusiveGuard() RELEASE() { m_mutex.Unlock(); }
  CExclusiveGuard(const CExclusiveGuard&) = delete;
  CExclusiveGuard& operator=(const CExclusiveGuard&) = delete;

 private:
  CSharedMutex& m_mutex;
};

class SCOPED_CAPABILITY CSharedGuard {
 public:
  explicit CSharedGuard(CSharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) {
    m_mutex.LockShared();
  }
  ~CSharedGuard() RELEASE() { m_mutex.UnlockShared(); }
  CSharedGuard(const CSharedGuard&) = delete;
  CSharedGuard& operator=(const CSharedGuard&) = delete;

 private:
  CSharedMutex& m_mutex;
};

// Handle values step by 4 as on Windows and start away from small numbers,
// so a stray integer or INVALID_HANDLE_VALUE never names an object.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

typedef std::unordered_map<uintptr_t, std::shared_ptr<CKernelObject>> HandleMap;

// The table is split by handle value into shards, each with its own lock
// and map on a cache line of its own: every wait, set and release looks its
// handle up, and with one lock for all of them threads working on objects of
// their own still took turns on that lock's cache line (a call cost about
// ten times as much with four threads as with one). Look-ups share a shard's
// lock; inserts and removals take it alone. The locks are never destroyed;
// a shard's map is made on first use and freed when the library is unloaded
// or the process ends.
constexpr size_t kShards = 64;

struct alignas(64) HandleShard {
  CSharedMutex mutex;
  // Null before the first insert and after the reap.
  HandleMap* pMap GUARDED_BY(mutex) PT_GUARDED_BY(mutex) = nullptr;
};

struct HandleTable {
  std::atomic<uintptr_t> uNext{kFirstHandle};
  std::atomic<bool> bReaped{false};
  HandleShard shards[kShards];
};

HandleTable& Table() {
  static TNeverDestroyed<HandleTable> s_table;
  return s_table.Get();
}

HandleShard& ShardOf(uintptr_t uValue) { return Table().shards[(uValue / kHandleStep) % kShards]; }

// Frees the maps at unload or exit, so that a library that is loaded and
// unloaded again and again loses nothing. Objects still referenced elsewhere
// (a waiter, a running thread) live on; later calls find no handles. The
// flag is set first: an insert that takes a shard's lock after the reap has
// passed that shard sees it and makes no new map.
struct HandleTableReaper {
  ~HandleTableReaper() {
    HandleTable& table = Table();
    table.bReaped.store(true);
    for (HandleShard& shard : table.shards) {
      std::unique_ptr<HandleMap> spMap;  // destroyed after the lock is left
      CExclusiveGuard guard(shard.mutex);
      spMap.reset(shard.pMap);
      shard.pMap = nullptr;
    }
  }
} g_reaper;

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

DWORD CKernelObject::Wait(DWORD dwMilliseconds) {
  DWORD dwResult = WAIT_TIMEOUT;
  if (TryAcquire(&dwResult)) return dwResult;
  if (dwMilliseconds == 0) return WAIT_TIMEOUT;
  timespec tsDeadline{};
  const timespec* pDeadline = nullptr;
  if (dwMilliseconds != INFINITE) {
    clock_gettime(CLOCK_MONOTONIC, &tsDeadline);
    tsDeadline.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
    tsDeadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    if (tsDeadline.tv_nsec >= 1000000000L) {
      tsDeadline.tv_nsec -= 1000000000L;
      ++tsDeadline.tv_sec;
    }
    pDeadline = &tsDeadline;
  }
  for (;;) {
    m_uWaiters.fetch_add(1);
    const uint32_t uSeq = m_uWakeSeq.load();
    const bool bTaken = TryAcquire(&dwResult);
    const bool bInTime = bTaken || FutexWait(&m_uWakeSeq, uSeq, pDeadline);
    m_uWaiters.fetch_sub(1);
    // Woken, timed out or not asleep at all: one more try either way, so a
    // waiter woken at its deadline still takes what it was woken for.
    if (bTaken || TryAcquire(&dwResult)) return dwResult;
    if (!bInTime) return WAIT_TIMEOUT;
  }
}

void CKernelObject::WakeWaiters(int nWake) {
  if (m_uWaiters.load() == 0) return;
  m_uWakeSeq.fetch_add(1);
  FutexWake(&m_uWakeSeq, nWake);
}

HANDLE HandleInsert(const std::shared_ptr<CKernelObject>& spObject) {
  HandleTable& table = Table();
  // After the reap (the process is ending) no object gets a handle. A value
  // taken by an insert that then fails is simply never used.
  if (!table.bReaped.load()) {
    const uintptr_t uValue = table.uNext.fetch_add(kHandleStep);
    HandleShard& shard = ShardOf(uValue);
    try {
      CExclusiveGuard guard(shard.mutex);
      if (!shard.pMap && !table.bReaped.load()) shard.pMap = new HandleMap;
      if (shard.pMap) {
        shard.pMap->emplace(uValue, spObject);
        return reinterpret_cast<HANDLE>(uValue);
      }
    } catch (const std::bad_alloc&) {
    }
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

std::shared_ptr<CKernelObject> HandleLookup(HANDLE hHandle) {
  const uintptr_t uValue = reinterpret_cast<uintptr_t>(hHandle);
  HandleShard& shard = ShardOf(uValue);
  {
    CSharedGuard guard(shard.mutex);
    if (shard.pMap) {
      auto it = shard.pMap->find(uValue);
      if (it != shard.pMap->end()) return it->second;
    }
  }
  SetInvalidHandleError();
  return nullptr;
}

std::shared_ptr<CKernelObject> HandleRemove(HANDLE hHandle) {
  const uintptr_t uValue = reinterpret_cast<uintptr_t>(hHandle);
  HandleShard& shard = ShardOf(uValue);
  std::shared_ptr<CKernelObject> spObject;
  {
    CExclusiveGuard guard(shard.mutex);
    if (shard.pMap) {
      auto it = shard.pMap->find(uValue);
      if (it != shard.pMap->end()) {
        spObject = std::move(it->second);
        shard.pMap->erase(it);
      }
    }
  }
  if (!spObject) SetInvalidHandleError();
  // The object may be destroyed by the caller's release, outside the lock.
  return spObject;
}

}  // namespace compat

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<compat::CKernelObject> spObject = compat::HandleLookup(hHandle);
  if (!spObject) return WAIT_FAILED;
  return spObject->Wait(dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) { return compat::HandleRemove(hObject) ? TRUE : FALSE; }
