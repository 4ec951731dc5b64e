#include "framework/VexaEPFrmwork.h"

#include <new>

#include "bus/VexaEPProxy.h"
#include "diag/TraceLog.h"
#include "dispatch/DeliveryTracker.h"
#include "endpoints/VexaMREndPointImpl.h"
#include "endpoints/VexaPSEndPointImpl.h"

// The module's three process-wide locks, initialised in this order when the
// library is loaded: framework instance, reference count, proxy instance.
template <>
GenLib::CGenLock GenLib::CSingleton<CVexaEPFrmwork>::s_lockInstance{};
template <>
GenLib::CGenLock CCompFramework<CVexaEPFrmwork>::s_lockRefCount{};
template <>
GenLib::CGenLock GenLib::CSingleton<CVexaEPProxy>::s_lockInstance{};

namespace {

const WCHAR kMREndPoint[] = L"VexaMREndPoint";
const WCHAR kPSEndPoint[] = L"VexaPSEndPoint";

// Compares wide characters one by one, A-Z matching their lower-case forms.
bool EqualsNoCase(const WCHAR* pszA, const WCHAR* pszB) {
  auto lower = [](WCHAR c) { return (c >= L'A' && c <= L'Z') ? static_cast<WCHAR>(c + 32) : c; };
  for (; *pszA != L'\0' && *pszB != L'\0'; ++pszA, ++pszB)
    if (lower(*pszA) != lower(*pszB)) return false;
  return *pszA == *pszB;
}

}  // namespace

void* CVexaEPFrmwork::CreateObject(const WCHAR* pszName) {
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][CreateObject] Enter");
  void* pObject = nullptr;
  if (pszName != nullptr && EqualsNoCase(pszName, kMREndPoint)) {
    IVexaMREndPoint* p = new (std::nothrow) CVexaMREndPointImpl();
    pObject = p;
  } else if (pszName != nullptr && EqualsNoCase(pszName, kPSEndPoint)) {
    IVexaPSEndPoint* p = new (std::nothrow) CVexaPSEndPointImpl();
    pObject = p;
  }
  if (pObject == nullptr) {
    VEXA_LOG(3, L"[vexaep][CVexaEPFrmwork][CreateObject] Failed pszName = %s, GetLastError() = %d",
             pszName, static_cast<int>(GetLastError()));
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][CreateObject] Leave");
  return pObject;
}

namespace {

// Ends an endpoint's life, once no delivery of it is held or running, and
// hands its storage back to be freed after the tracker has forgotten it.
// Every endpoint is made with new by CreateObject.
void* DestroyEndPoint(void* pObject) {
  IVexaEndPoint* pEndPoint = static_cast<IVexaEndPoint*>(pObject);
  void* pStorage = dynamic_cast<void*>(pEndPoint);
#if VEXAEP_GNU_WIN32_ABI
  // Slot 0, the scalar deleting destructor, asked not to free the memory.
  pEndPoint->VexaDeletingDestructor(0);
#else
  pEndPoint->~IVexaEndPoint();
#endif
  return pStorage;
}

// Ends every subscription, registration and pending request of the
// endpoint and waits for its callbacks running on other threads.
void EndCallbacks(IVexaEndPoint* pEndPoint) {
  if (auto* pPS = dynamic_cast<CVexaPSEndPointImpl*>(pEndPoint)) {
    pPS->Uninitialize();
  } else if (auto* pMR = dynamic_cast<CVexaMREndPointImpl*>(pEndPoint)) {
    pMR->Uninitialize();
  }
}

}  // namespace

void CVexaEPFrmwork::DestroyObject(const WCHAR* pszName, void* pInterface) {
  DestroyNamed(pszName, pInterface);
}

void CVexaEPFrmwork::DestroyNamed(const WCHAR* pszName, void* pInterface) {
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][DestroyObject] Enter");
  // The name only decides whether the object is deleted: both kinds go
  // through the destructor their interfaces share, so a name of the other
  // kind still deletes the object it was given correctly.
  if (pszName != nullptr && pInterface != nullptr &&
      (EqualsNoCase(pszName, kMREndPoint) || EqualsNoCase(pszName, kPSEndPoint))) {
    IVexaEndPoint* pEndPoint = static_cast<IVexaEndPoint*>(pInterface);
    // Inside a callback the endpoint is deleted later, once its deliveries
    // still running have ended; its callbacks end here, as Uninitialize ends
    // them (waiting for those on other threads), so that none runs once
    // DestroyObject has returned.
    if (CDeliveryTracker::IsDispatcherThread()) EndCallbacks(pEndPoint);
    // Both endpoints receive their deliveries as ISubscribeCallback. The
    // endpoint takes no more of them and is deleted once none of its
    // callbacks runs: here, after waiting, on a host thread; on a dispatcher
    // thread (a callback destroys an endpoint, maybe its own) without
    // waiting, by whichever thread ends its last delivery.
    CDeliveryTracker::Retire(dynamic_cast<ISubscribeCallback*>(pEndPoint), &DestroyEndPoint,
                             pEndPoint);
  }
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][DestroyObject] Leave");
}

int CVexaEPFrmwork::DoInitializeDll(void* /*pReserved*/) {
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][DoInitializeDll] Enter");
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  if (pProxy == nullptr) return VEXAEP_E_OUTOFMEMORY;
  return pProxy->Initialize();
}

void CVexaEPFrmwork::DoUninitializeDll() {
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][DoUninitializeDll] Enter");
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  if (pProxy != nullptr) pProxy->Uninitialize();
  CVexaEPProxy::DestroyInstance();
  // Endpoints retired from callbacks whose last delivery ended where they
  // could not be destroyed (a record refused while the dispatcher stopped):
  // no dispatcher thread is left to run them.
  CDeliveryTracker::RunDueDestroys();
  VEXA_LOG(0, L"[vexaep][CVexaEPFrmwork][DoUninitializeDll] Leave");
}
