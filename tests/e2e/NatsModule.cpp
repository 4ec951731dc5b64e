#include "NatsModule.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace vexa_e2e {

namespace {

std::string Code(const char* pszWhat, int32_t nRet) {
  char sz[80];
  snprintf(sz, sizeof sz, "%s returned 0x%08X", pszWhat, static_cast<unsigned>(nRet));
  return sz;
}

}  // namespace

std::string CNatsModule::Start(const std::string& strUrl) {
  const char* pszOld = getenv("TAVROVEXAC_URL");
  m_bHadUrl = pszOld != nullptr;
  if (m_bHadUrl) m_strOldUrl = pszOld;
  setenv("TAVROVEXAC_URL", strUrl.c_str(), 1);
  m_bUrlSet = true;
  if (!m_module.Load()) {
    const char* pszError = dlerror();
    return pszError != nullptr ? pszError : "libvexaep.so did not load";
  }
  int32_t nRet = m_module.InitializeDll(nullptr);
  m_bStarted = true;
  if (nRet != VEXAEP_OK) return Code("InitializeDll", nRet);
  m_pPS = static_cast<IVexaPSEndPoint*>(m_module.CreateObject(L"VexaPSEndPoint"));
  m_pMR = static_cast<IVexaMREndPoint*>(m_module.CreateObject(L"VexaMREndPoint"));
  if (m_pPS == nullptr || m_pMR == nullptr) return "CreateObject returned no endpoint";
  if ((nRet = m_pPS->Initialize()) != VEXAEP_OK) return Code("the PS endpoint's Initialize", nRet);
  if ((nRet = m_pMR->Initialize()) != VEXAEP_OK) return Code("the MR endpoint's Initialize", nRet);
  return "";
}

void CNatsModule::Stop() {
  if (m_pPS != nullptr) {
    m_pPS->Uninitialize();
    m_module.DestroyObject(L"VexaPSEndPoint", m_pPS);
    m_pPS = nullptr;
  }
  if (m_pMR != nullptr) {
    m_pMR->Uninitialize();
    m_module.DestroyObject(L"VexaMREndPoint", m_pMR);
    m_pMR = nullptr;
  }
  if (m_bStarted) m_module.UninitializeDll();
  m_bStarted = false;
  if (m_bUrlSet) {
    if (m_bHadUrl)
      setenv("TAVROVEXAC_URL", m_strOldUrl.c_str(), 1);
    else
      unsetenv("TAVROVEXAC_URL");
  }
  m_bUrlSet = false;
}

}  // namespace vexa_e2e
