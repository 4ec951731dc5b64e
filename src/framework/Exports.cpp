// The module's exported functions. The framework instance may be missing (no
// memory): InitializeDll then reports VEXAEP_E_OUTOFMEMORY, CreateObject
// gives null and UninitializeDll has nothing to stop; DestroyObject never
// needs one. Starts and stops reach the instance only under the
// reference-count lock (CCompFramework::StartModule / StopModule), so any
// number of threads may start and stop at once.
#include "compat/win32.h"
#include "diag/LogLibrary.h"
#include "diag/StdoutLine.h"
#include "diag/TraceLog.h"
#include "framework/Export.h"
#include "framework/VexaEPFrmwork.h"
#include "vexaep/vexaep.h"

extern "C" {

VEXAEP_EXPORT VEXAEP_RESULT VEXAEP_CDECL InitializeDll(void* pReserved) {
  InitializeLog();
  int nRet = 0;
  if (!CVexaEPFrmwork::StartModule(pReserved, &nRet)) {
    // Nothing was counted, so the log's start is taken back as well.
    UninitializeLog();
    nRet = VEXAEP_E_OUTOFMEMORY;
  }
  VEXA_LOG(0, L"[vexaep][InitializeDll] Leave nRet = 0X%X", static_cast<unsigned>(nRet));
  return nRet;
}

VEXAEP_EXPORT void VEXAEP_CDECL UninitializeDll(void) {
  VEXA_LOG(0, L"[vexaep][UninitializeDll] Enter");
  if (CVexaEPFrmwork::StopModule()) {
    UninitializeLog();
  } else {
    // More stops than starts: the host's fault. Nothing changes (neither
    // the count, which stays at 0, nor the log's count), so the next
    // InitializeDll really starts the module.
    VEXA_LOG(3, L"[vexaep][UninitializeDll] m_lRefCount = 0, no start to stop Failed");
  }
  VEXA_LOG(0, L"[vexaep][UninitializeDll] Leave");
  // A host that dies after its last stop keeps every line written so far.
  vexa_diag::FlushStdout();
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
  // Before the first start or after the last stop there is no instance, and
  // none is made for this (nothing would delete it): the deletion needs none.
  CVexaEPFrmwork* pFramework = CVexaEPFrmwork::PeekInstance();
  if (pFramework != nullptr)
    pFramework->DestroyObject(pwszName, pInterface);
  else
    CVexaEPFrmwork::DestroyNamed(pwszName, pInterface);
}

}  // extern "C"
