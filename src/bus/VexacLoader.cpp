#include "bus/VexacLoader.h"

#include <new>

#include "diag/TraceLog.h"

CVexacDllWrapper* g_pDllWrapperEx = nullptr;

HRESULT LoadVexacDll(LPCWSTR pwszDllPath) {
  VEXA_LOG(0, L"[vexaep][LoadVexacDll] Enter");
  HRESULT hRet = E_FAIL;
  if (pwszDllPath == nullptr || pwszDllPath[0] == L'\0') {
    VEXA_LOG(3, L"[vexaep][LoadVexacDll] pwszDllPath Is Null or Empty Failed");
  } else {
    // A wrapper from an earlier load is not kept alive without an owner.
    delete g_pDllWrapperEx;
    g_pDllWrapperEx = new (std::nothrow) CVexacDllWrapper(pwszDllPath);
    if (g_pDllWrapperEx == nullptr) {
      VEXA_LOG(3, L"[vexaep][LoadVexacDll] new GetLastError() = %d Failed", GetLastError());
    } else if (g_pDllWrapperEx->GetModule() != nullptr) {
      hRet = S_OK;
    } else {
      VEXA_LOG(3, L"[vexaep][LoadVexacDll] GetModule GetLastError() = %d Failed", GetLastError());
    }
  }
  VEXA_LOG(0, L"[vexaep][LoadVexacDll] Leave");
  return hRet;
}

namespace {

// The work of GetVexaFunAddr with the address as an out-value: g++ spells a
// function-pointer result around the function's name, which would hide the
// name from the log call.
void GetVexaFunAddr(LPCSTR pszName, FARPROC* ppfn) {
  VEXA_LOG(0, L"[vexaep][GetVexaFunAddr] Enter");
  *ppfn = nullptr;
  if (g_pDllWrapperEx == nullptr) {
    VEXA_LOG(2, L"[vexaep][GetVexaFunAddr] g_pDllWrapperEx Is NULL Failed");
  } else {
    *ppfn = g_pDllWrapperEx->GetFunAddress(pszName);
    if (*ppfn == nullptr)
      VEXA_LOG(3, L"[vexaep][GetVexaFunAddr] GetFunAddress GetLastError() = %d Failed",
               GetLastError());
  }
  VEXA_LOG(0, L"[vexaep][GetVexaFunAddr] Leave");
}

}  // namespace

FARPROC GetVexaFunAddr(LPCSTR pszName) {
  FARPROC pfn = nullptr;
  GetVexaFunAddr(pszName, &pfn);
  return pfn;
}

void FreeVexacDll() {
  VEXA_LOG(0, L"[vexaep][FreeVexacDll] Enter");
  if (g_pDllWrapperEx != nullptr) {
    delete g_pDllWrapperEx;
    g_pDllWrapperEx = nullptr;
  } else {
    VEXA_LOG(2, L"[vexaep][FreeVexacDll] g_pDllWrapperEx Is NULL Failed");
  }
  VEXA_LOG(0, L"[vexaep][FreeVexacDll] Leave");
}
