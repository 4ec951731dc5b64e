// The stand-in logging library's exports: "CreateComObject" for the module,
// TraceKitCtl_* for tests (see TraceKitCtl.h). Nothing else is visible.
#include <cstring>
#include <new>
#include <string>

#include "TraceKitCtl.h"
#include "TraceKitLogger.h"
#include "TraceKitRecord.h"

using tracekit::CRecord;

// The out-pointer is cleared before the other checks, so each failure past the first leaves the
// caller with null. An injected failure applies only to requests for the right interface, and
// comes before the allocation, so no object is made.
TRACEKIT_EXPORT HRESULT WINAPI CreateComObject(const IID* piid, void** ppObject) {
  if (ppObject == nullptr) return E_POINTER;
  *ppObject = nullptr;
  if (piid == nullptr || std::memcmp(piid, &IID_ITraceLogger, sizeof(IID)) != 0)
    return E_NOINTERFACE;
  // Any non-zero value is returned, even a success code such as S_FALSE, and still without an
  // object.
  if (HRESULT hr = CRecord::Get().m_hrFailCreate.load(); hr != 0) return hr;
  auto* pLogger = new (std::nothrow) tracekit::CTraceKitLogger();
  if (pLogger == nullptr) return E_OUTOFMEMORY;
  *ppObject = static_cast<ITraceLogger*>(pLogger);
  return S_OK;
}

namespace {

// Copies as much as fits and always terminates; cch includes the terminator. With cch 4, "trace"
// becomes "tra" and a zero. The check for cch 0 also keeps cch - 1 from wrapping round.
void CopyOut(const std::wstring& ws, WCHAR* pwszOut, DWORD cch) {
  if (pwszOut == nullptr || cch == 0) return;
  size_t n = ws.size() < cch - 1 ? ws.size() : cch - 1;
  ws.copy(pwszOut, n);
  pwszOut[n] = 0;
}

}  // namespace

// Works on its own copy of the list. The result is the full count, not the number copied: with
// three settings and cMax 2, two are copied and 3 is returned. A null pSettings just asks for the
// count.
TRACEKIT_EXPORT LONG TraceKitCtl_GetSettings(TRACEKIT_SETTING* pSettings, LONG cMax) {
  auto settings = CRecord::Get().Settings();
  for (LONG i = 0; pSettings != nullptr && i < cMax && i < static_cast<LONG>(settings.size()); ++i)
    pSettings[i] = settings[i];
  return static_cast<LONG>(settings.size());
}

// Both buffers share the one size cch, and either may be null to skip it.
TRACEKIT_EXPORT BOOL TraceKitCtl_GetInitArgs(WCHAR* pwszFolder, WCHAR* pwszName, DWORD cch) {
  std::wstring wsFolder, wsName;
  bool bInit = CRecord::Get().InitArgs(&wsFolder, &wsName);
  CopyOut(wsFolder, pwszFolder, cch);
  CopyOut(wsName, pwszName, cch);
  return bInit ? TRUE : FALSE;
}

TRACEKIT_EXPORT BOOL TraceKitCtl_GetLogFile(char* pszPath, DWORD cb) {
  std::string strFile;
  bool bOpen = CRecord::Get().LogFile(&strFile);
  // Here cb counts bytes, terminator included; the result tells whether a log is open even when no
  // path is copied.
  if (pszPath != nullptr && cb != 0) {
    size_t n = strFile.size() < cb - 1 ? strFile.size() : cb - 1;
    strFile.copy(pszPath, n);
    pszPath[n] = '\0';
  }
  return bOpen ? TRUE : FALSE;
}

TRACEKIT_EXPORT LONG TraceKitCtl_CreateCount() { return CRecord::Get().m_lCreated.load(); }
TRACEKIT_EXPORT LONG TraceKitCtl_LiveObjects() { return CRecord::Get().m_lLive.load(); }
TRACEKIT_EXPORT LONG TraceKitCtl_LinesWritten() { return CRecord::Get().m_lLines.load(); }
TRACEKIT_EXPORT LONG TraceKitCtl_StrayWrites() { return CRecord::Get().m_lStray.load(); }
TRACEKIT_EXPORT LONG TraceKitCtl_Stopped() { return CRecord::Get().m_bStopped.load() ? 1 : 0; }
// Stays in force for each later CreateComObject until it is set to 0 or the record is reset.
TRACEKIT_EXPORT void TraceKitCtl_FailCreate(HRESULT hr) { CRecord::Get().m_hrFailCreate = hr; }
TRACEKIT_EXPORT void TraceKitCtl_FailInit(HRESULT hr) { CRecord::Get().m_hrFailInit = hr; }
TRACEKIT_EXPORT void TraceKitCtl_FailUninit(HRESULT hr) { CRecord::Get().m_hrFailUninit = hr; }
TRACEKIT_EXPORT void TraceKitCtl_FailSetProperty(LONG lId, HRESULT hr) {
  CRecord::Get().FailSetProperty(lId, hr);
}
TRACEKIT_EXPORT void TraceKitCtl_SetWriteDelay(DWORD dwMicroseconds) {
  CRecord::Get().m_dwWriteDelayUs = dwMicroseconds;
}
TRACEKIT_EXPORT void TraceKitCtl_Reset() { CRecord::Get().Reset(); }
