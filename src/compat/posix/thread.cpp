// Threads behind kernel-object handles, started over pthreads.
#include "compat/posix/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "compat/posix/errors.h"
#include "compat/posix/handles.h"
#include "compat/posix/seams.h"
#include "compat/posix/sync.h"
#include "genlib/Mutex.h"

namespace compat {
namespace {

DWORD PthreadErrorToWin32(int nError) {
  // pthread_create reports EAGAIN when threads or memory run out.
  if (nError == EAGAIN) return ERROR_NOT_ENOUGH_MEMORY;
  return CompatErrnoToWin32(nError);
}

class CThreadObject : public CKernelObject {
 public:
  static constexpr EKind kKind = kThread;

  CThreadObject(_beginthreadex_proc_type pfnStart, void* pArg)
      : CKernelObject(kKind), m_pfnStart(pfnStart), m_pArg(pArg) {}

  // A thread nobody waited for is let go when its last reference goes.
  ~CThreadObject() override {
    if (m_eJoin == kJoinable) pthread_detach(m_thread);
  }

  // Starts the thread and returns once its id is known (0 on failure, with
  // the Windows error in *pdwError).
  DWORD Start(unsigned uStackSize, DWORD* pdwError) {
    pthread_attr_t attr;
    int nError = pthread_attr_init(&attr);
    if (nError != 0) {
      *pdwError = PthreadErrorToWin32(nError);
      return 0;
    }
    if (uStackSize != 0) {
      size_t cbStack = uStackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : uStackSize;
      pthread_attr_setstacksize(&attr, cbStack);
    }
    // The new thread owns one reference until its routine has returned.
    auto* pSelf = new (std::nothrow)
        std::shared_ptr<CThreadObject>(std::static_pointer_cast<CThreadObject>(shared_from_this()));
    if (!pSelf) {
      pthread_attr_destroy(&attr);
      *pdwError = ERROR_NOT_ENOUGH_MEMORY;
      return 0;
    }
    {
      // Held across the create so the destructor can never see m_thread unset.
      GenLib::CMutexLock guard(m_mutexJoin);
      nError = pthread_create(&m_thread, &attr, &CThreadObject::Trampoline, pSelf);
      if (nError == 0) m_eJoin = kJoinable;
    }
    pthread_attr_destroy(&attr);
    if (nError != 0) {
      delete pSelf;
      *pdwError = PthreadErrorToWin32(nError);
      return 0;
    }
    GenLib::CMutexLock lock(m_mutex);
    while (m_dwId == 0) m_cvId.Wait(m_mutex);
    return m_dwId;
  }

  // Waits for the routine to return, then reaps the thread so that it has
  // left this library when the wait succeeds.
  DWORD Wait(DWORD dwMilliseconds) override {
    DWORD dwResult = CKernelObject::Wait(dwMilliseconds);
    if (dwResult == WAIT_OBJECT_0) Join();
    return dwResult;
  }

  DWORD ExitCode() { return m_bDone.load() ? m_dwExitCode.load() : STILL_ACTIVE; }

 protected:
  bool TryAcquire(DWORD* pdwResult) override {
    if (!m_bDone.load()) return false;
    *pdwResult = WAIT_OBJECT_0;
    return true;
  }

 private:
  enum JoinState { kNotStarted, kJoinable, kJoined };

  static void* Trampoline(void* pv) {
    auto* pSelf = static_cast<std::shared_ptr<CThreadObject>*>(pv);
    std::shared_ptr<CThreadObject> sp = std::move(*pSelf);
    delete pSelf;
    sp->Run();
    return nullptr;
  }

  void Run() {
    {
      GenLib::CMutexLock guard(m_mutex);
      m_dwId = GetCurrentThreadId();
    }
    m_cvId.SignalAll();
    DWORD dwExitCode = m_pfnStart(m_pArg);
    // As on Windows, mutexes still owned are abandoned before the thread
    // handle is signalled.
    AbandonOwnedMutexes();
    m_dwExitCode.store(dwExitCode);
    m_bDone.store(true);
    WakeWaiters(INT_MAX);
  }

  void Join() {
    GenLib::CMutexLock guard(m_mutexJoin);
    if (m_eJoin != kJoinable) return;
    // A thread waiting on its own handle never gets here: its routine has
    // not returned, so the wait is not satisfied.
    pthread_join(m_thread, nullptr);
    m_eJoin = kJoined;
  }

  _beginthreadex_proc_type const m_pfnStart;
  void* const m_pArg;
  GenLib::CMutex m_mutex;
  GenLib::CCondVar m_cvId;
  DWORD m_dwId GUARDED_BY(m_mutex) = 0;
  // The exit code is stored before the thread counts as done.
  std::atomic<bool> m_bDone{false};
  std::atomic<DWORD> m_dwExitCode{0};
  GenLib::CMutex m_mutexJoin;
  pthread_t m_thread GUARDED_BY(m_mutexJoin){};
  JoinState m_eJoin GUARDED_BY(m_mutexJoin) = kNotStarted;
};

}  // namespace
}  // namespace compat

uintptr_t _beginthreadex(void* pSecurity, unsigned uStackSize, _beginthreadex_proc_type pfnStart,
                         void* pArg, unsigned uInitFlag, unsigned* puThreadId) {
  if (CompatSeamHit(kSeamBeginThread)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!pfnStart || uInitFlag != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<compat::CThreadObject> sp;
  try {
    sp = std::make_shared<compat::CThreadObject>(pfnStart, pArg);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The handle exists before the thread, so a thread that ends at once is
  // still reachable through it; a failed start burns the value.
  HANDLE h = compat::HandleInsert(sp);
  if (!h) return 0;
  DWORD dwError = ERROR_SUCCESS;
  DWORD dwId = sp->Start(uStackSize, &dwError);
  if (dwId == 0) {
    compat::HandleRemove(h);
    SetLastError(dwError);
    return 0;
  }
  if (puThreadId) *puThreadId = dwId;
  return reinterpret_cast<uintptr_t>(h);
}

DWORD GetCurrentThreadId(void) {
  static thread_local DWORD t_dwId = 0;
  if (t_dwId == 0) t_dwId = static_cast<DWORD>(syscall(SYS_gettid));
  return t_dwId;
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* pdwExitCode) {
  auto sp = compat::HandleLookupAs<compat::CThreadObject>(hThread);
  if (!sp) return FALSE;
  if (!pdwExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pdwExitCode = sp->ExitCode();
  return TRUE;
}

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL GetProcessAffinityMask(HANDLE hProcess, DWORD_PTR* pdwProcessMask, DWORD_PTR* pdwSystemMask) {
  if (hProcess != GetCurrentProcess() || pdwProcessMask == nullptr || pdwSystemMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr int kBits = static_cast<int>(8 * sizeof(DWORD_PTR));
  DWORD_PTR dwProcess = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int i = 0; i < kBits && i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) dwProcess |= DWORD_PTR{1} << i;
  }
  const long lOnline = sysconf(_SC_NPROCESSORS_ONLN);
  DWORD_PTR dwSystem = 0;
  for (long i = 0; i < lOnline && i < kBits; ++i) dwSystem |= DWORD_PTR{1} << i;
  // Without an answer from the kernel, every processor online.
  *pdwProcessMask = dwProcess != 0 ? dwProcess : dwSystem;
  *pdwSystemMask = dwSystem;
  return TRUE;
}
