// Test control of the stand-in logging library: extra exports that tests
// resolve from the library (already loaded by the module, or loaded by the
// test itself beforehand). The module never calls them.
//
// The record is process-wide and lives as long as the library stays loaded:
// unloading the library forgets it. "Newest object" is the one created last
// by CreateComObject. All calls are safe from any thread.
#pragma once

#include "compat/win32.h"

#ifdef _WIN32
#define TRACEKIT_EXPORT extern "C" __declspec(dllexport)
#else
#define TRACEKIT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// One SetProperty call as the newest object received it.
struct TRACEKIT_SETTING {
  LONG lId;
  VARTYPE vt;
  LONGLONG llValue;         // integer types, sign-extended from their width
  WCHAR wszText[MAX_PATH];  // VT_BSTR, truncated; empty otherwise
  HRESULT hrResult;         // what SetProperty returned
};

// Copies up to cMax settings of the newest object in the order received;
// returns how many it received.
typedef LONG (*PFN_TRACEKITCTL_GETSETTINGS)(TRACEKIT_SETTING* pSettings, LONG cMax);
// The folder and name the newest object's Init got; FALSE before any Init.
typedef BOOL (*PFN_TRACEKITCTL_GETINITARGS)(WCHAR* pwszFolder, WCHAR* pwszName, DWORD cch);
// The newest object's current log file as a native path (UTF-8); FALSE
// while no object is open.
typedef BOOL (*PFN_TRACEKITCTL_GETLOGFILE)(char* pszPath, DWORD cb);
// Counters since the library was loaded.
typedef LONG (*PFN_TRACEKITCTL_COUNT)(void);
// Failure injection; 0 turns it off. Each stays on until TraceKitCtl_Reset.
typedef void (*PFN_TRACEKITCTL_FAIL)(HRESULT hr);
typedef void (*PFN_TRACEKITCTL_FAILSETPROPERTY)(LONG lId, HRESULT hr);
// Every Write spins this long before it returns (0: off).
typedef void (*PFN_TRACEKITCTL_SETWRITEDELAY)(DWORD dwMicroseconds);
typedef void (*PFN_TRACEKITCTL_RESET)(void);

// Export names:
//   TraceKitCtl_GetSettings     PFN_TRACEKITCTL_GETSETTINGS
//   TraceKitCtl_GetInitArgs     PFN_TRACEKITCTL_GETINITARGS
//   TraceKitCtl_GetLogFile      PFN_TRACEKITCTL_GETLOGFILE
//   TraceKitCtl_CreateCount     objects created
//   TraceKitCtl_LiveObjects     objects not yet released
//   TraceKitCtl_LinesWritten    lines taken into a log file
//   TraceKitCtl_StrayWrites     Write calls on an object after its Uninit
//   TraceKitCtl_Stopped         1 when the newest object stopped writing (disk full)
//   TraceKitCtl_FailCreate      CreateComObject returns hr, no object
//   TraceKitCtl_FailInit        Init returns hr
//   TraceKitCtl_FailUninit      Uninit closes the log, then returns hr
//   TraceKitCtl_FailSetProperty SetProperty of lId returns hr
//   TraceKitCtl_SetWriteDelay
//   TraceKitCtl_Reset           failures and delay off, counters and record cleared
