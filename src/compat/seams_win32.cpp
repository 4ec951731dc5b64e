// The fault-injection seams of compat/posix/seams.h on Windows, for test
// programs only (vexa_compat_seams). The module's code is linked into the
// test program, so its calls of CreateEventA/W, CreateSemaphoreW,
// CreateMutexW and _beginthreadex go through the program's import address
// table. The first CompatSeamFailNth points those entries at the hooks
// below, which fail the armed call as the system would (null or 0, last
// error ERROR_NOT_ENOUGH_MEMORY) and pass every other call on. Counting is
// process-wide and thread-safe; a seam fires once and is then off again.
#include <process.h>
#include <windows.h>

#include <atomic>
#include <mutex>

#include "compat/posix/seams.h"

namespace {

const int kSeamCount = 4;
std::atomic<int> g_anRemaining[kSeamCount];
// Only calls on the thread that armed a seam count: threads of the C run
// time and of the test's own helpers create events too.
std::atomic<DWORD> g_adwThread[kSeamCount];

typedef HANDLE(WINAPI* PFN_CREATEEVENTA)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
typedef HANDLE(WINAPI* PFN_CREATEEVENTW)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
typedef HANDLE(WINAPI* PFN_CREATESEMAPHOREW)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);
typedef HANDLE(WINAPI* PFN_CREATEMUTEXW)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);
typedef uintptr_t (*PFN_BEGINTHREADEX)(void*, unsigned, _beginthreadex_proc_type, void*, unsigned,
                                       unsigned*);

PFN_CREATEEVENTA g_pfnCreateEventA = nullptr;
PFN_CREATEEVENTW g_pfnCreateEventW = nullptr;
PFN_CREATESEMAPHOREW g_pfnCreateSemaphoreW = nullptr;
PFN_CREATEMUTEXW g_pfnCreateMutexW = nullptr;
PFN_BEGINTHREADEX g_pfnBeginThreadEx = nullptr;

bool Fail() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return true;
}

HANDLE WINAPI HookCreateEventA(LPSECURITY_ATTRIBUTES pSa, BOOL bManual, BOOL bInitial,
                               LPCSTR pszName) {
  if (CompatSeamHit(kSeamCreateEvent) && Fail()) return nullptr;
  return g_pfnCreateEventA(pSa, bManual, bInitial, pszName);
}
HANDLE WINAPI HookCreateEventW(LPSECURITY_ATTRIBUTES pSa, BOOL bManual, BOOL bInitial,
                               LPCWSTR pwszName) {
  if (CompatSeamHit(kSeamCreateEvent) && Fail()) return nullptr;
  return g_pfnCreateEventW(pSa, bManual, bInitial, pwszName);
}
HANDLE WINAPI HookCreateSemaphoreW(LPSECURITY_ATTRIBUTES pSa, LONG lInitial, LONG lMaximum,
                                   LPCWSTR pwszName) {
  if (CompatSeamHit(kSeamCreateSemaphore) && Fail()) return nullptr;
  return g_pfnCreateSemaphoreW(pSa, lInitial, lMaximum, pwszName);
}
HANDLE WINAPI HookCreateMutexW(LPSECURITY_ATTRIBUTES pSa, BOOL bOwner, LPCWSTR pwszName) {
  if (CompatSeamHit(kSeamCreateMutex) && Fail()) return nullptr;
  return g_pfnCreateMutexW(pSa, bOwner, pwszName);
}
uintptr_t HookBeginThreadEx(void* pSecurity, unsigned uStack, _beginthreadex_proc_type pfnStart,
                            void* pvArg, unsigned uFlags, unsigned* puThreadId) {
  if (CompatSeamHit(kSeamBeginThread)) {
    errno = EAGAIN;
    Fail();
    return 0;
  }
  return g_pfnBeginThreadEx(pSecurity, uStack, pfnStart, pvArg, uFlags, puThreadId);
}

// Points every import slot of this program that holds pvReal at pvHook.
void PatchImports(void* pvReal, void* pvHook) {
  if (pvReal == nullptr) return;
  BYTE* pBase = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  IMAGE_DOS_HEADER* pDos = reinterpret_cast<IMAGE_DOS_HEADER*>(pBase);
  IMAGE_NT_HEADERS* pNt = reinterpret_cast<IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
  IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (IMAGE_IMPORT_DESCRIPTOR* pDesc =
           reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
       pDesc->Name != 0; ++pDesc) {
    for (IMAGE_THUNK_DATA* pThunk = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pDesc->FirstThunk);
         pThunk->u1.Function != 0; ++pThunk) {
      if (reinterpret_cast<void*>(pThunk->u1.Function) != pvReal) continue;
      DWORD dwOld = 0;
      if (!VirtualProtect(&pThunk->u1.Function, sizeof(pThunk->u1.Function), PAGE_READWRITE,
                          &dwOld))
        continue;
      pThunk->u1.Function = reinterpret_cast<ULONG_PTR>(pvHook);
      VirtualProtect(&pThunk->u1.Function, sizeof(pThunk->u1.Function), dwOld, &dwOld);
    }
  }
}

template <class TFn>
TFn Real(const wchar_t* pwszDll, const char* pszName) {
  return reinterpret_cast<TFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(pwszDll), pszName)));
}

void InstallHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pfnCreateEventA = Real<PFN_CREATEEVENTA>(L"kernel32.dll", "CreateEventA");
    g_pfnCreateEventW = Real<PFN_CREATEEVENTW>(L"kernel32.dll", "CreateEventW");
    g_pfnCreateSemaphoreW = Real<PFN_CREATESEMAPHOREW>(L"kernel32.dll", "CreateSemaphoreW");
    g_pfnCreateMutexW = Real<PFN_CREATEMUTEXW>(L"kernel32.dll", "CreateMutexW");
    g_pfnBeginThreadEx = Real<PFN_BEGINTHREADEX>(L"msvcrt.dll", "_beginthreadex");
    PatchImports(reinterpret_cast<void*>(g_pfnCreateEventA),
                 reinterpret_cast<void*>(&HookCreateEventA));
    PatchImports(reinterpret_cast<void*>(g_pfnCreateEventW),
                 reinterpret_cast<void*>(&HookCreateEventW));
    PatchImports(reinterpret_cast<void*>(g_pfnCreateSemaphoreW),
                 reinterpret_cast<void*>(&HookCreateSemaphoreW));
    PatchImports(reinterpret_cast<void*>(g_pfnCreateMutexW),
                 reinterpret_cast<void*>(&HookCreateMutexW));
    PatchImports(reinterpret_cast<void*>(g_pfnBeginThreadEx),
                 reinterpret_cast<void*>(&HookBeginThreadEx));
  });
}

}  // namespace

void CompatSeamFailNth(CompatSeam eSeam, int nNth) {
  InstallHooks();
  g_adwThread[eSeam].store(GetCurrentThreadId());
  g_anRemaining[eSeam].store(nNth < 0 ? 0 : nNth);
}

void CompatSeamReset() {
  for (std::atomic<int>& n : g_anRemaining) n.store(0);
}

bool CompatSeamHit(CompatSeam eSeam) {
  if (g_adwThread[eSeam].load() != GetCurrentThreadId()) return false;
  int n = g_anRemaining[eSeam].load();
  while (n > 0) {
    if (g_anRemaining[eSeam].compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return false;
}
