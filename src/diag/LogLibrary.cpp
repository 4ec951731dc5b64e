#include "diag/LogLibrary.h"

#include <new>

#include "diag/LogQueue.h"
#include "diag/LogSettings.h"
#include "diag/LogWriter.h"
#include "genlib/GenLock.h"

namespace {

// Serialises starts and stops, so that two first starts cannot both load.
GenLib::CGenLock& LogStartStopLock() {
  static GenLib::CGenLock s_lock;
  return s_lock;
}

// Stops the standard-output writer (one count) when the scope ends.
struct CStopLogWriterOnExit {
  CStopLogWriterOnExit() = default;
  ~CStopLogWriterOnExit() { vexa_diag::StopLogWriter(); }
  CStopLogWriterOnExit(const CStopLogWriterOnExit&) = delete;
  CStopLogWriterOnExit& operator=(const CStopLogWriterOnExit&) = delete;
};

}  // namespace

// Both change only under the start/stop lock; the count, besides, only
// through interlocked calls.
CLogDllWrapper* g_pLogDllWrapper GUARDED_BY(LogStartStopLock()) = nullptr;
volatile LONG g_lLogRef GUARDED_BY(LogStartStopLock()) = 0;

namespace {

// "<folder of the executable>\tracekit.dll". False when the executable's
// path cannot be read whole: a relative or truncated path could name some
// other file.
bool GetLogLibraryPath(WCHAR (&wszPath)[MAX_PATH]) {
  DWORD cch = GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) return false;
  return PathAppendW(wszPath, L"..\\tracekit.dll") != FALSE;
}

// "<application data>\Tavro\tavroscan", created by the library when missing;
// the empty string when the application-data folder cannot be determined.
void GetLogFolder(WCHAR (&wszFolder)[MAX_PATH]) {
  wszFolder[0] = L'\0';
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, wszFolder)) ||
      !PathAppendW(wszFolder, L".\\Tavro\\tavroscan"))
    wszFolder[0] = L'\0';
}

void FreeLogLibrary() REQUIRES(LogStartStopLock()) {
  delete g_pLogDllWrapper;
  g_pLogDllWrapper = nullptr;
}

// A new logging object from the loaded library, or null.
ITraceLogger* CreateLogger(const CLogDllWrapper& library) {
  // Through void*: FARPROC and the real signature are unrelated function types.
  auto pfnCreate = reinterpret_cast<PFN_TRACEKIT_CREATE>(
      reinterpret_cast<void*>(library.GetFunAddress(TRACEKIT_CREATE_NAME)));
  if (pfnCreate == nullptr) return nullptr;
  void* pObject = nullptr;
  if (FAILED(pfnCreate(&IID_ITraceLogger, &pObject))) return nullptr;
  return static_cast<ITraceLogger*>(pObject);
}

}  // namespace

bool InitializeLog() {
  // The standard-output writer runs from the first start to the last stop,
  // with the logging library or without it.
  vexa_diag::StartLogWriter();
  GenLib::CLockGuard guard(LogStartStopLock());
  if (InterlockedCompareExchange(&g_lLogRef, 0, 0) != 0) {
    // Under the lock a non-zero count always has a running object.
    InterlockedIncrement(&g_lLogRef);
    return true;
  }

  WCHAR wszLibrary[MAX_PATH] = {};
  if (!GetLogLibraryPath(wszLibrary)) return false;
  g_pLogDllWrapper = new (std::nothrow) CLogDllWrapper(wszLibrary);
  if (g_pLogDllWrapper == nullptr) return false;
  ITraceLogger* pLogger =
      g_pLogDllWrapper->GetModule() != nullptr ? CreateLogger(*g_pLogDllWrapper) : nullptr;
  if (pLogger == nullptr) {
    FreeLogLibrary();
    return false;
  }

  vexa_diag::ApplyLogSettings(pLogger);

  WCHAR wszFolder[MAX_PATH];
  GetLogFolder(wszFolder);
  WCHAR wszPath[MAX_PATH] = {};
  DWORD cchPath = GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
  if (FAILED(pLogger->Init(wszFolder, vexa_diag::PickLogName(wszPath, cchPath)))) {
    pLogger->Release();
    FreeLogLibrary();
    return false;
  }

  // Published only once it is open, so no line reaches a half-made object.
  g_pLogger.store(pLogger, std::memory_order_seq_cst);
  InterlockedIncrement(&g_lLogRef);
  return true;
}

bool UninitializeLog() {
  // Last: every line logged before the last stop is written out by it.
  CStopLogWriterOnExit writer;
  GenLib::CLockGuard guard(LogStartStopLock());
  if (g_pLogger.load(std::memory_order_seq_cst) == nullptr) return true;
  if (InterlockedDecrement(&g_lLogRef) != 0) return true;

  ITraceLogger* pLogger = g_pLogger.exchange(nullptr, std::memory_order_seq_cst);
  vexa_diag::WaitForLogWriters();
  HRESULT hr = pLogger->Uninit();
  pLogger->Release();
  FreeLogLibrary();
  return SUCCEEDED(hr);
}
