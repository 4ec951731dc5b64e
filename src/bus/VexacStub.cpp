/*
 * Fills a process-wide table of library entry points, looked up by export name, which CallVexac
 * then reads by index; release unloads the library before it empties the table.
 */
#include "bus/VexacStub.h"

#include "bus/VexaWrapper.h"
#include "bus/VexacLoader.h"

namespace {

FARPROC g_apfnVexac[kVexacFunctionCount];
volatile LONG g_lVexacStubOnce = 0;

}  // namespace

FARPROC VexacEntry(int nIndex) { return g_apfnVexac[nIndex]; }

void ReleaseVexaStub() {
  FreeVexacDll();
  for (FARPROC& pfn : g_apfnVexac) pfn = nullptr;
  InterlockedExchange(&g_lVexacStubOnce, 0);
}

HRESULT InitializeVexaStub(const std::wstring& wsVexaPath) {
  if (InterlockedCompareExchange(&g_lVexacStubOnce, 1, 0) != 0) return S_OK;
  if (LoadVexacDll(wsVexaPath.c_str()) != 0) return E_FAIL;
  bool bHealthCheck = CVexaWrapper::IsSupHlthChk();
  for (int i = 0; i < kVexacFunctionCount; ++i) {
    // Older libraries lack this export; its entry stays null and CallVexac answers E_FAIL, instead
    // of the whole set-up failing.
    if (i == kVexacHealthCheck && !bHealthCheck) continue;
    g_apfnVexac[i] = GetVexaFunAddr(kVexacFunctionNames[i]);
    if (g_apfnVexac[i] == nullptr) return E_FAIL;
  }
  return CallVexac<kVexacInitialize>(0);
}
