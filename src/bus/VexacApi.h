// The bus client library tavrovexac.dll as the module sees it: its fourteen
// exported functions, in the order they are looked up, their export names,
// and the delivery callback the library calls. Both the module and our
// stand-in library include this one header, so the two cannot drift apart.
//
// Conventions of the library:
// - Every function uses the Windows API calling convention (WINAPI; empty on
//   POSIX) and is exported undecorated under the name in kVexacFunctionNames.
// - Handles (bus, topic, sink) are opaque 32-bit values; 0 means none.
// - Results are HRESULTs: negative means failure. Functions whose result the
//   module ignores still return one.
// - Out-pointers are written only on success; a null out-pointer or an
//   unknown handle is answered with E_POINTER or E_INVALIDARG.
// - Text is wide (WCHAR), its length counted in characters, no terminator
//   needed. Text pointers and the sink's context are pointer-sized, so they
//   stay whole on a 64-bit build.
//
// This header declares no functions, only types and names: the module never
// links against the library, it looks the names up at run time.
#pragma once

#include <stddef.h>

#include "compat/win32.h"

// Opaque 32-bit handle of the bus client library; 0 is no handle.
typedef DWORD VEXAC_HANDLE;

// The delivery callback given to CreateSink. The library calls it on one of
// its own threads with, in order: the sink handle; a value that is non-zero
// when the delivery is to be taken; two values the module does not read; the
// delivered text; its length in characters. The text is valid only during
// the call. Returns 0.
typedef LONG(WINAPI* PFN_VEXAC_DELIVERY)(VEXAC_HANDLE hSink, DWORD dwValid, DWORD dwReserved1,
                                         DWORD dwReserved2, const WCHAR* pwszText, DWORD dwTextLen);

// The fourteen functions, in lookup order. Comments give the constant
// arguments the module passes.
typedef HRESULT(WINAPI* PFN_VEXAC_DLLCANUNLOADNOW)(void);  // must exist, never called
typedef HRESULT(WINAPI* PFN_VEXAC_DLLADDREF)(void);        // must exist, never called
typedef HRESULT(WINAPI* PFN_VEXAC_DLLRELEASE)(void);       // once, before unloading
typedef HRESULT(WINAPI* PFN_VEXAC_INITIALIZE)(DWORD dwReserved /* 0 */);
typedef HRESULT(WINAPI* PFN_VEXAC_OPENBUS)(DWORD dwMode /* 1 */, VEXAC_HANDLE* phBus);
typedef HRESULT(WINAPI* PFN_VEXAC_CLOSEBUS)(VEXAC_HANDLE hBus);
// Present only from file version 1.0.0.1003 on. *pdwState is not read.
typedef HRESULT(WINAPI* PFN_VEXAC_HEALTHCHECK)(VEXAC_HANDLE hBus, DWORD* pdwState);
// pTopic points at the topic's 16-byte GUID.
typedef HRESULT(WINAPI* PFN_VEXAC_OPENTOPIC)(VEXAC_HANDLE hBus, const GUID* pTopic,
                                             VEXAC_HANDLE* phTopic);
typedef HRESULT(WINAPI* PFN_VEXAC_CLOSETOPIC)(VEXAC_HANDLE hTopic);
// pContext is the caller's value (the wrapper object); the library keeps it
// with the sink.
typedef HRESULT(WINAPI* PFN_VEXAC_CREATESINK)(DWORD dwMode /* 1 */, DWORD dwDepth /* 0x5000 */,
                                              PFN_VEXAC_DELIVERY pfnDelivery, void* pContext,
                                              VEXAC_HANDLE* phSink);
typedef HRESULT(WINAPI* PFN_VEXAC_CLOSESINK)(VEXAC_HANDLE hSink);
// Afterwards every text published on the topic reaches the sink's callback.
typedef HRESULT(WINAPI* PFN_VEXAC_SUBSCRIBE)(VEXAC_HANDLE hTopic, VEXAC_HANDLE hSink);
typedef HRESULT(WINAPI* PFN_VEXAC_UNSUBSCRIBE)(VEXAC_HANDLE hSink);
// The library copies the text before it returns. *pdwMessageId is not read.
typedef HRESULT(WINAPI* PFN_VEXAC_PUBLISH)(VEXAC_HANDLE hTopic, DWORD dwFlags /* 0 */,
                                           const WCHAR* pwszText, DWORD dwTextLen,
                                           DWORD* pdwMessageId);

// Index of each function in lookup order.
enum EVexacFunction {
  kVexacDllCanUnloadNow = 0,
  kVexacDllAddRef,
  kVexacDllRelease,
  kVexacInitialize,
  kVexacOpenBus,
  kVexacCloseBus,
  kVexacHealthCheck,
  kVexacOpenTopic,
  kVexacCloseTopic,
  kVexacCreateSink,
  kVexacCloseSink,
  kVexacSubscribe,
  kVexacUnsubscribe,
  kVexacPublish,
  kVexacFunctionCount
};

// Export names, indexed by EVexacFunction.
inline constexpr const char* kVexacFunctionNames[kVexacFunctionCount] = {
    "DllCanUnloadNow", "DllAddRef",   "DllRelease",  "Initialize", "OpenBus",
    "CloseBus",        "HealthCheck", "OpenTopic",   "CloseTopic", "CreateSink",
    "CloseSink",       "Subscribe",   "Unsubscribe", "Publish"};

// Function pointer type of each index, for typed tables:
// TVexacFunction<kVexacOpenBus>::Type is PFN_VEXAC_OPENBUS.
template <int N>
struct TVexacFunction;
#define VEXAC_FUNCTION_TYPE(index, type) \
  template <>                            \
  struct TVexacFunction<index> {         \
    typedef type Type;                   \
  }
VEXAC_FUNCTION_TYPE(kVexacDllCanUnloadNow, PFN_VEXAC_DLLCANUNLOADNOW);
VEXAC_FUNCTION_TYPE(kVexacDllAddRef, PFN_VEXAC_DLLADDREF);
VEXAC_FUNCTION_TYPE(kVexacDllRelease, PFN_VEXAC_DLLRELEASE);
VEXAC_FUNCTION_TYPE(kVexacInitialize, PFN_VEXAC_INITIALIZE);
VEXAC_FUNCTION_TYPE(kVexacOpenBus, PFN_VEXAC_OPENBUS);
VEXAC_FUNCTION_TYPE(kVexacCloseBus, PFN_VEXAC_CLOSEBUS);
VEXAC_FUNCTION_TYPE(kVexacHealthCheck, PFN_VEXAC_HEALTHCHECK);
VEXAC_FUNCTION_TYPE(kVexacOpenTopic, PFN_VEXAC_OPENTOPIC);
VEXAC_FUNCTION_TYPE(kVexacCloseTopic, PFN_VEXAC_CLOSETOPIC);
VEXAC_FUNCTION_TYPE(kVexacCreateSink, PFN_VEXAC_CREATESINK);
VEXAC_FUNCTION_TYPE(kVexacCloseSink, PFN_VEXAC_CLOSESINK);
VEXAC_FUNCTION_TYPE(kVexacSubscribe, PFN_VEXAC_SUBSCRIBE);
VEXAC_FUNCTION_TYPE(kVexacUnsubscribe, PFN_VEXAC_UNSUBSCRIBE);
VEXAC_FUNCTION_TYPE(kVexacPublish, PFN_VEXAC_PUBLISH);
#undef VEXAC_FUNCTION_TYPE
