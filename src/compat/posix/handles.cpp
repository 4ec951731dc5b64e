// The handle table and the common wait of kernel objects.
#include "compat/posix/handles.h"

#include <chrono>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "compat/posix/errors.h"
#include "compat/posix/sync.h"

namespace compat {
namespace {

// Handle values step by 4 as on Windows and start away from small numbers,
// so a stray integer or INVALID_HANDLE_VALUE never names an object.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

// Look-ups (every wait, set and release) far outnumber inserts and removals,
// so they share the lock.
struct HandleTable {
  std::shared_mutex mutex;
  uintptr_t uNext = kFirstHandle;
  std::unordered_map<uintptr_t, std::shared_ptr<CKernelObject>> map;
};

// Never destroyed: threads may still close handles while statics go away.
HandleTable& Table() {
  static HandleTable* s_pTable = new HandleTable;
  return *s_pTable;
}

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
    uintptr_t uValue = table.uNext;
    table.map.emplace(uValue, spObject);
    table.uNext += kHandleStep;
    return reinterpret_cast<HANDLE>(uValue);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<CKernelObject> HandleLookup(HANDLE hHandle) {
  HandleTable& table = Table();
  {
    std::shared_lock<std::shared_mutex> guard(table.mutex);
    auto it = table.map.find(reinterpret_cast<uintptr_t>(hHandle));
    if (it != table.map.end()) return it->second;
  }
  SetInvalidHandleError();
  return nullptr;
}

std::shared_ptr<CKernelObject> HandleRemove(HANDLE hHandle) {
  HandleTable& table = Table();
  std::shared_ptr<CKernelObject> spObject;
  {
    std::lock_guard<std::shared_mutex> guard(table.mutex);
    auto it = table.map.find(reinterpret_cast<uintptr_t>(hHandle));
    if (it != table.map.end()) {
      spObject = std::move(it->second);
      table.map.erase(it);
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
