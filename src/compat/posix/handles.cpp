// The handle table and the common wait of kernel objects.
#include "compat/posix/handles.h"

#include <atomic>
#include <chrono>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "compat/posix/errors.h"
#include "compat/posix/never_destroyed.h"
#include "compat/posix/sync.h"

namespace compat {
namespace {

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
  std::shared_mutex mutex;
  HandleMap* pMap = nullptr;  // null before the first insert and after the reap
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
      std::lock_guard<std::shared_mutex> guard(shard.mutex);
      spMap.reset(shard.pMap);
      shard.pMap = nullptr;
    }
  }
} g_reaper;

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

DWORD CKernelObject::Wait(DWORD dwMilliseconds) {
  GenLib::CMutexLock lock(m_mutex);
  DWORD dwResult = WAIT_TIMEOUT;
  if (TryAcquireLocked(&dwResult)) return dwResult;
  if (dwMilliseconds == 0) return WAIT_TIMEOUT;
  if (dwMilliseconds == INFINITE) {
    do {
      m_cv.Wait(m_mutex);
    } while (!TryAcquireLocked(&dwResult));
    return dwResult;
  }
  auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  for (;;) {
    const bool bInTime = m_cv.WaitUntil(m_mutex, tpDeadline);
    if (TryAcquireLocked(&dwResult)) return dwResult;
    if (!bInTime) return WAIT_TIMEOUT;
  }
}

HANDLE HandleInsert(const std::shared_ptr<CKernelObject>& spObject) {
  HandleTable& table = Table();
  // After the reap (the process is ending) no object gets a handle. A value
  // taken by an insert that then fails is simply never used.
  if (!table.bReaped.load()) {
    const uintptr_t uValue = table.uNext.fetch_add(kHandleStep);
    HandleShard& shard = ShardOf(uValue);
    try {
      std::lock_guard<std::shared_mutex> guard(shard.mutex);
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
    std::shared_lock<std::shared_mutex> guard(shard.mutex);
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
    std::lock_guard<std::shared_mutex> guard(shard.mutex);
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
