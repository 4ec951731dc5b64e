// The handle table and the common wait of kernel objects.
#include "compat/posix/handles.h"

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

// Look-ups (every wait, set and release) far outnumber inserts and removals,
// so they share the lock. The lock is never destroyed; the map is made on
// first use and freed when the library is unloaded or the process ends.
struct HandleTable {
  std::shared_mutex mutex;
  uintptr_t uNext = kFirstHandle;
  HandleMap* pMap = nullptr;  // null before the first insert and after the reap
  bool bReaped = false;
};

HandleTable& Table() {
  static TNeverDestroyed<HandleTable> s_table;
  return s_table.Get();
}

// Frees the map at unload or exit, so that a library that is loaded and
// unloaded again and again loses nothing. Objects still referenced elsewhere
// (a waiter, a running thread) live on; later calls find no handles.
struct HandleTableReaper {
  ~HandleTableReaper() {
    HandleTable& table = Table();
    std::unique_ptr<HandleMap> spMap;  // destroyed after the lock is left
    std::lock_guard<std::shared_mutex> guard(table.mutex);
    spMap.reset(table.pMap);
    table.pMap = nullptr;
    table.bReaped = true;
  }
} g_reaper;

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

DWORD CKernelObject::Wait(DWORD dwMilliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  DWORD dwResult = WAIT_TIMEOUT;
  auto fnReady = [this, &dwResult] { return TryAcquireLocked(&dwResult); };
  if (fnReady()) return dwResult;
  if (dwMilliseconds == 0) return WAIT_TIMEOUT;
  if (dwMilliseconds == INFINITE) {
    m_cv.wait(lock, fnReady);
    return dwResult;
  }
  auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  if (!m_cv.wait_until(lock, tpDeadline, fnReady)) return WAIT_TIMEOUT;
  return dwResult;
}

HANDLE HandleInsert(const std::shared_ptr<CKernelObject>& spObject) {
  HandleTable& table = Table();
  try {
    std::lock_guard<std::shared_mutex> guard(table.mutex);
    // After the reap (the process is ending) no object gets a handle.
    if (!table.pMap && !table.bReaped) table.pMap = new HandleMap;
    if (table.pMap) {
      uintptr_t uValue = table.uNext;
      table.pMap->emplace(uValue, spObject);
      table.uNext += kHandleStep;
      return reinterpret_cast<HANDLE>(uValue);
    }
  } catch (const std::bad_alloc&) {
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

std::shared_ptr<CKernelObject> HandleLookup(HANDLE hHandle) {
  HandleTable& table = Table();
  {
    std::shared_lock<std::shared_mutex> guard(table.mutex);
    if (table.pMap) {
      auto it = table.pMap->find(reinterpret_cast<uintptr_t>(hHandle));
      if (it != table.pMap->end()) return it->second;
    }
  }
  SetInvalidHandleError();
  return nullptr;
}

std::shared_ptr<CKernelObject> HandleRemove(HANDLE hHandle) {
  HandleTable& table = Table();
  std::shared_ptr<CKernelObject> spObject;
  {
    std::lock_guard<std::shared_mutex> guard(table.mutex);
    if (table.pMap) {
      auto it = table.pMap->find(reinterpret_cast<uintptr_t>(hHandle));
      if (it != table.pMap->end()) {
        spObject = std::move(it->second);
        table.pMap->erase(it);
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
