// Re-entrant critical sections over std::recursive_mutex.
#include <mutex>
#include <new>

#include "compat/posix/never_destroyed.h"
#include "compat/posix/sync.h"

namespace {

// Initialisation cannot fail on Windows. Should the allocation fail, the
// section shares one process-wide mutex: coarser, but still exclusive.
std::recursive_mutex& FallbackMutex() {
  static compat::TNeverDestroyed<std::recursive_mutex> s_mutex;
  return s_mutex.Get();
}

std::recursive_mutex& MutexOf(LPCRITICAL_SECTION pcs) {
  auto* pMutex = static_cast<std::recursive_mutex*>(pcs->pImpl);
  return pMutex ? *pMutex : FallbackMutex();
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION pcs) {
  pcs->pImpl = new (std::nothrow) std::recursive_mutex;
  if (!pcs->pImpl) FallbackMutex();
}

void DeleteCriticalSection(LPCRITICAL_SECTION pcs) {
  delete static_cast<std::recursive_mutex*>(pcs->pImpl);
  pcs->pImpl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION pcs) { MutexOf(pcs).lock(); }

void LeaveCriticalSection(LPCRITICAL_SECTION pcs) { MutexOf(pcs).unlock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION pcs) {
  return MutexOf(pcs).try_lock() ? TRUE : FALSE;
}
