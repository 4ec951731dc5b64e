// The fourteen exports of the bus client library, undecorated, with the
// types of VexacApi.h. Each one passes the test control's entry first (call
// count, hold, injected failure), then the bus core does the work. Nothing
// here throws: the core reports every failure as an HRESULT.
#include <type_traits>

#include "Bus.h"
#include "Control.h"
#include "Export.h"

namespace {

using tavrovexac::CBus;
using tavrovexac::CControl;

#define VEXAC_GATE(index)                                                 \
  do {                                                                    \
    HRESULT hrInjected_ = 0;                                              \
    if (CControl::Get().Enter((index), &hrInjected_)) return hrInjected_; \
  } while (0)

}  // namespace

VEXAC_EXPORT HRESULT WINAPI DllCanUnloadNow(void) {
  VEXAC_GATE(kVexacDllCanUnloadNow);
  return S_FALSE;
}

VEXAC_EXPORT HRESULT WINAPI DllAddRef(void) {
  VEXAC_GATE(kVexacDllAddRef);
  return S_OK;
}

// The module calls this once before unloading: everything is closed and the
// delivery thread ends, so no callback reaches the module afterwards.
VEXAC_EXPORT HRESULT WINAPI DllRelease(void) {
  VEXAC_GATE(kVexacDllRelease);
  CBus::Get().Shutdown();
  return S_OK;
}

VEXAC_EXPORT HRESULT WINAPI Initialize(DWORD) {
  VEXAC_GATE(kVexacInitialize);
  return S_OK;
}

VEXAC_EXPORT HRESULT WINAPI OpenBus(DWORD, VEXAC_HANDLE* phBus) {
  VEXAC_GATE(kVexacOpenBus);
  return CBus::Get().OpenBus(phBus);
}

VEXAC_EXPORT HRESULT WINAPI CloseBus(VEXAC_HANDLE hBus) {
  VEXAC_GATE(kVexacCloseBus);
  return CBus::Get().CloseBus(hBus);
}

#if VEXAC_WITH_HEALTHCHECK
VEXAC_EXPORT HRESULT WINAPI HealthCheck(VEXAC_HANDLE hBus, DWORD* pdwState) {
  VEXAC_GATE(kVexacHealthCheck);
  return CBus::Get().HealthCheck(hBus, pdwState);
}
static_assert(std::is_same<decltype(&HealthCheck), PFN_VEXAC_HEALTHCHECK>::value, "HealthCheck");
#endif

VEXAC_EXPORT HRESULT WINAPI OpenTopic(VEXAC_HANDLE hBus, const GUID* pTopic,
                                      VEXAC_HANDLE* phTopic) {
  VEXAC_GATE(kVexacOpenTopic);
  return CBus::Get().OpenTopic(hBus, pTopic, phTopic);
}

VEXAC_EXPORT HRESULT WINAPI CloseTopic(VEXAC_HANDLE hTopic) {
  VEXAC_GATE(kVexacCloseTopic);
  return CBus::Get().CloseTopic(hTopic);
}

VEXAC_EXPORT HRESULT WINAPI CreateSink(DWORD, DWORD, PFN_VEXAC_DELIVERY pfnDelivery, void* pContext,
                                       VEXAC_HANDLE* phSink) {
  VEXAC_GATE(kVexacCreateSink);
  return CBus::Get().CreateSink(pfnDelivery, pContext, phSink);
}

VEXAC_EXPORT HRESULT WINAPI CloseSink(VEXAC_HANDLE hSink) {
  VEXAC_GATE(kVexacCloseSink);
  return CBus::Get().CloseSink(hSink);
}

VEXAC_EXPORT HRESULT WINAPI Subscribe(VEXAC_HANDLE hTopic, VEXAC_HANDLE hSink) {
  VEXAC_GATE(kVexacSubscribe);
  return CBus::Get().Subscribe(hTopic, hSink);
}

VEXAC_EXPORT HRESULT WINAPI Unsubscribe(VEXAC_HANDLE hSink) {
  VEXAC_GATE(kVexacUnsubscribe);
  return CBus::Get().Unsubscribe(hSink);
}

VEXAC_EXPORT HRESULT WINAPI Publish(VEXAC_HANDLE hTopic, DWORD, const WCHAR* pwszText,
                                    DWORD dwTextLen, DWORD* pdwMessageId) {
  VEXAC_GATE(kVexacPublish);
  return CBus::Get().Publish(hTopic, pwszText, dwTextLen, pdwMessageId);
}

// The exports keep the exact types the module looks them up with.
static_assert(std::is_same<decltype(&DllCanUnloadNow), PFN_VEXAC_DLLCANUNLOADNOW>::value, "");
static_assert(std::is_same<decltype(&DllAddRef), PFN_VEXAC_DLLADDREF>::value, "");
static_assert(std::is_same<decltype(&DllRelease), PFN_VEXAC_DLLRELEASE>::value, "");
static_assert(std::is_same<decltype(&Initialize), PFN_VEXAC_INITIALIZE>::value, "");
static_assert(std::is_same<decltype(&OpenBus), PFN_VEXAC_OPENBUS>::value, "");
static_assert(std::is_same<decltype(&CloseBus), PFN_VEXAC_CLOSEBUS>::value, "");
static_assert(std::is_same<decltype(&OpenTopic), PFN_VEXAC_OPENTOPIC>::value, "");
static_assert(std::is_same<decltype(&CloseTopic), PFN_VEXAC_CLOSETOPIC>::value, "");
static_assert(std::is_same<decltype(&CreateSink), PFN_VEXAC_CREATESINK>::value, "");
static_assert(std::is_same<decltype(&CloseSink), PFN_VEXAC_CLOSESINK>::value, "");
static_assert(std::is_same<decltype(&Subscribe), PFN_VEXAC_SUBSCRIBE>::value, "");
static_assert(std::is_same<decltype(&Unsubscribe), PFN_VEXAC_UNSUBSCRIBE>::value, "");
static_assert(std::is_same<decltype(&Publish), PFN_VEXAC_PUBLISH>::value, "");
