// Test control of the stand-in bus client library: extra exports, prefixed
// VexacCtl_, that tests resolve from the already loaded library. The module
// never calls them. All are safe from any thread and use the platform's C
// calling convention. Function names are the export names of VexacApi.h;
// "Delivery" names the library's delivery thread where a hold accepts it.
//
// VexacCtl_FailNext(name, n, hr): the next n calls of that function return
//   hr without doing anything (n 0 disarms). E_INVALIDARG for an unknown name.
// VexacCtl_SetUnhealthy(hr): HealthCheck returns hr (E_FAIL when hr is not a
//   failure) until the next successful OpenBus.
// VexacCtl_CallCount(name): calls of that function since the last reset,
//   failed and held ones included; 0xFFFFFFFF for an unknown name.
// VexacCtl_GetLastPublished(topic, buffer, cch, pcchText): the topic and
//   text of the last Publish that succeeded; copies at most cch characters
//   (no terminator added) and sets *pcchText to the full length. S_FALSE
//   when nothing was published since the last reset. Out-pointers may be null.
// VexacCtl_InjectDelivery(sink, valid, r1, r2, text, cch): queues one
//   delivery to that open sink with exactly these callback arguments; a
//   non-null text is copied first, a null text reaches the callback as null
//   with the given length. E_INVALIDARG for an unknown sink.
// VexacCtl_Hold(name) / VexacCtl_Release(name): while held, every call of
//   that function (or the delivery thread, before its next delivery) waits at
//   its entry until released. VexacCtl_WaitHeld(name, ms): TRUE once at
//   least one call is waiting in that hold, FALSE after ms.
// VexacCtl_WaitIdle(ms): TRUE once every queued delivery has been made and
//   no callback is running, FALSE after ms (for instance while held).
// VexacCtl_GetOpenHandles: counts of open buses, topics, sinks and
//   subscriptions; out-pointers may be null.
// TAVROVEXAC_FAIL: failures armed when the library is loaded, for tests
//   that cannot reach the exports (another process) or must fail the very
//   first calls: "<function>=<count>:<hresult>[,...]", e.g.
//   "OpenBus=1:0x80004005,Publish=2:0x80001234". Malformed entries are ignored.
// VexacCtl_Reset(): disarms every failure, releases every hold, makes the
//   bus healthy, zeroes the counters and forgets the last publication. Open
//   handles stay open.
#pragma once

#include "bus/VexacApi.h"

typedef HRESULT (*PFN_VEXACCTL_FAILNEXT)(const char* pszFunction, DWORD dwCount, HRESULT hrResult);
typedef void (*PFN_VEXACCTL_SETUNHEALTHY)(HRESULT hrResult);
typedef DWORD (*PFN_VEXACCTL_CALLCOUNT)(const char* pszFunction);
typedef HRESULT (*PFN_VEXACCTL_GETLASTPUBLISHED)(GUID* pTopic, WCHAR* pwszBuffer, DWORD cchBuffer,
                                                 DWORD* pcchText);
typedef HRESULT (*PFN_VEXACCTL_INJECTDELIVERY)(VEXAC_HANDLE hSink, DWORD dwValid, DWORD dwReserved1,
                                               DWORD dwReserved2, const WCHAR* pwszText,
                                               DWORD dwTextLen);
typedef HRESULT (*PFN_VEXACCTL_HOLD)(const char* pszName);
typedef HRESULT (*PFN_VEXACCTL_RELEASE)(const char* pszName);
typedef BOOL (*PFN_VEXACCTL_WAITHELD)(const char* pszName, DWORD dwTimeoutMs);
typedef BOOL (*PFN_VEXACCTL_WAITIDLE)(DWORD dwTimeoutMs);
typedef void (*PFN_VEXACCTL_GETOPENHANDLES)(DWORD* pdwBuses, DWORD* pdwTopics, DWORD* pdwSinks,
                                            DWORD* pdwSubscriptions);
typedef void (*PFN_VEXACCTL_RESET)(void);

// The name under which the delivery thread is held.
#define VEXACCTL_DELIVERY "Delivery"
