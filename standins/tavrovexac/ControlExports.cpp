// The VexacCtl_* exports of VexacCtl.h: thin doors to the control and the
// bus core.
#include <type_traits>

#include "Bus.h"
#include "Control.h"
#include "Export.h"
#include "VexacCtl.h"

using tavrovexac::CBus;
using tavrovexac::CControl;

// "Delivery" is refused although Find knows it: HoldPoint looks only at the hold, so a failure
// armed there would never be used up.
VEXAC_EXPORT HRESULT VexacCtl_FailNext(const char* pszFunction, DWORD dwCount, HRESULT hrResult) {
  int nPoint = CControl::Find(pszFunction);
  if (nPoint < 0 || nPoint >= kVexacFunctionCount) return E_INVALIDARG;
  CControl::Get().FailNext(nPoint, dwCount, hrResult);
  return S_OK;
}

// Passing 0 does not restore health, since it is stored as E_FAIL; VexacCtl_Reset does restore it.
VEXAC_EXPORT void VexacCtl_SetUnhealthy(HRESULT hrResult) {
  CControl::Get().SetUnhealthy(hrResult);
}

// An unknown name gives 0xFFFFFFFF, so that it differs from a function not called yet, which gives
// 0. "Delivery" counts as unknown here, as HoldPoint keeps no call count.
VEXAC_EXPORT DWORD VexacCtl_CallCount(const char* pszFunction) {
  int nPoint = CControl::Find(pszFunction);
  if (nPoint < 0 || nPoint >= kVexacFunctionCount) return 0xFFFFFFFFu;
  return CControl::Get().CallCount(nPoint);
}

// A short buffer still gives S_OK: with 10 characters recorded and room for 4, 4 are copied
// without a terminating null and *pcchText is 10. A null buffer therefore asks for the length
// alone. On S_FALSE no out-value is written.
VEXAC_EXPORT HRESULT VexacCtl_GetLastPublished(GUID* pTopic, WCHAR* pwszBuffer, DWORD cchBuffer,
                                               DWORD* pcchText) {
  return CControl::Get().GetLastPublished(pTopic, pwszBuffer, cchBuffer, pcchText);
}

// Does not pass Enter as the bus exports do, so this call itself is not counted, held or made to
// fail.
VEXAC_EXPORT HRESULT VexacCtl_InjectDelivery(VEXAC_HANDLE hSink, DWORD dwValid, DWORD dwReserved1,
                                             DWORD dwReserved2, const WCHAR* pwszText,
                                             DWORD dwTextLen) {
  return CBus::Get().Inject(hSink, dwValid, dwReserved1, dwReserved2, pwszText, dwTextLen);
}

// "Delivery" is accepted here, unlike in VexacCtl_FailNext, because the delivery thread has a hold
// point too.
VEXAC_EXPORT HRESULT VexacCtl_Hold(const char* pszName) {
  int nPoint = CControl::Find(pszName);
  if (nPoint < 0) return E_INVALIDARG;
  CControl::Get().Hold(nPoint, true);
  return S_OK;
}

// Ends only the hold. Failures armed for the same function stay, so a call let go here may still
// return one.
VEXAC_EXPORT HRESULT VexacCtl_Release(const char* pszName) {
  int nPoint = CControl::Find(pszName);
  if (nPoint < 0) return E_INVALIDARG;
  CControl::Get().Hold(nPoint, false);
  return S_OK;
}

// FALSE means either a timeout or an unknown name.
VEXAC_EXPORT BOOL VexacCtl_WaitHeld(const char* pszName, DWORD dwTimeoutMs) {
  int nPoint = CControl::Find(pszName);
  if (nPoint < 0) return FALSE;
  return CControl::Get().WaitHeld(nPoint, dwTimeoutMs) ? TRUE : FALSE;
}

VEXAC_EXPORT BOOL VexacCtl_WaitIdle(DWORD dwTimeoutMs) {
  return CBus::Get().WaitIdle(dwTimeoutMs) ? TRUE : FALSE;
}

VEXAC_EXPORT void VexacCtl_GetOpenHandles(DWORD* pdwBuses, DWORD* pdwTopics, DWORD* pdwSinks,
                                          DWORD* pdwSubscriptions) {
  CBus::Get().CountOpen(pdwBuses, pdwTopics, pdwSinks, pdwSubscriptions);
}

// Clears the control's state only; open handles and queued deliveries in the bus core are not
// touched.
VEXAC_EXPORT void VexacCtl_Reset(void) { CControl::Get().Reset(); }

// These checks stop the build when an export and its pointer type drift apart, which a caller
// going through the pointer would otherwise meet only at run time.
static_assert(std::is_same<decltype(&VexacCtl_FailNext), PFN_VEXACCTL_FAILNEXT>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_SetUnhealthy), PFN_VEXACCTL_SETUNHEALTHY>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_CallCount), PFN_VEXACCTL_CALLCOUNT>::value, "");
static_assert(
    std::is_same<decltype(&VexacCtl_GetLastPublished), PFN_VEXACCTL_GETLASTPUBLISHED>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_InjectDelivery), PFN_VEXACCTL_INJECTDELIVERY>::value,
              "");
static_assert(std::is_same<decltype(&VexacCtl_Hold), PFN_VEXACCTL_HOLD>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_Release), PFN_VEXACCTL_RELEASE>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_WaitHeld), PFN_VEXACCTL_WAITHELD>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_WaitIdle), PFN_VEXACCTL_WAITIDLE>::value, "");
static_assert(std::is_same<decltype(&VexacCtl_GetOpenHandles), PFN_VEXACCTL_GETOPENHANDLES>::value,
              "");
static_assert(std::is_same<decltype(&VexacCtl_Reset), PFN_VEXACCTL_RESET>::value, "");
