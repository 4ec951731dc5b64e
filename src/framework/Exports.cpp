// The module's exported functions. The framework instance may be missing
// (no memory): InitializeDll then reports 0xE0010004 and the other exports
// do nothing.
#include "compat/win32.h"
#include "diag/LogLibrary.h"
#include "diag/TraceLog.h"
#include "framework/Export.h"
#include "framework/VexaEPFrmwork.h"
#include "vexaep/vexaep.h"

extern "C" {

VEXAEP_EXPORT VEXAEP_RESULT VEXAEP_CDECL InitializeDll(void* pReserved) {
  InitializeLog();
  int nRet = VEXAEP_E_OUTOFMEMORY;
  CVexaEPFrmwork* pFramework = CVexaEPFrmwork::GetInstance();
  if (pFramework != nullptr) nRet = pFramework->InitializeDll(pReserved);
  VEXA_LOG(0, L"[vexaep][InitializeDll] Leave nRet = 0X%X", static_cast<unsigned>(nRet));
  return nRet;
}

VEXAEP_EXPORT void VEXAEP_CDECL UninitializeDll(void) {
  VEXA_LOG(0, L"[vexaep][UninitializeDll] Enter");
  CVexaEPFrmwork* pFramework = CVexaEPFrmwork::GetInstance();
  if (pFramework != nullptr) pFramework->UninitializeDll();
  UninitializeLog();
  VEXA_LOG(0, L"[vexaep][UninitializeDll] Leave");
}

VEXAEP_EXPORT void* VEXAEP_CDECL CreateObject(const wchar_t* pwszName) {
  if (pwszName != nullptr) VEXA_LOG(0, L"[vexaep][CreateObject] Enter pwszName = %s", pwszName);
  CVexaEPFrmwork* pFramework = CVexaEPFrmwork::GetInstance();
  return pFramework != nullptr ? pFramework->CreateObject(pwszName) : nullptr;
}

VEXAEP_EXPORT void VEXAEP_CDECL DestroyObject(const wchar_t* pwszName, void* pInterface) {
  if (pwszName != nullptr) {
    VEXA_LOG(0, L"[vexaep][DestroyObject] Enter pwszName = %s, pInterface = 0X%X", pwszName,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(pInterface)));
  }
  CVexaEPFrmwork* pFramework = CVexaEPFrmwork::GetInstance();
  if (pFramework != nullptr) pFramework->DestroyObject(pwszName, pInterface);
}

}  // extern "C"
