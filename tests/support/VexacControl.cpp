/*
 * Binds the control exports of the bus library to public function pointers that callers invoke
 * directly. The pointers are usable only while this object holds its library handle, and success
 * is reported only when every export was found.
 */
#include "VexacControl.h"

#include <dlfcn.h>

namespace vexa_test {

namespace {

template <class TFn>
bool Resolve(void* hLibrary, const char* pszName, TFn* ppfn) {
  *ppfn = reinterpret_cast<TFn>(dlsym(hLibrary, pszName));
  return *ppfn != nullptr;
}

}  // namespace

CVexacControl::CVexacControl(const std::string& strLibraryPath, bool bLoad) {
  // With bLoad set the library is loaded if it is not yet present; otherwise dlopen only finds a
  // loaded one.
  m_hLibrary = dlopen(strLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | (bLoad ? 0 : RTLD_NOLOAD));
  if (m_hLibrary == nullptr) return;
  // The chain stops at the first missing export, leaving the later pointers null.
  m_bOk = Resolve(m_hLibrary, "VexacCtl_FailNext", &FailNext) &&
          Resolve(m_hLibrary, "VexacCtl_SetUnhealthy", &SetUnhealthy) &&
          Resolve(m_hLibrary, "VexacCtl_CallCount", &CallCount) &&
          Resolve(m_hLibrary, "VexacCtl_GetLastPublished", &GetLastPublished) &&
          Resolve(m_hLibrary, "VexacCtl_InjectDelivery", &InjectDelivery) &&
          Resolve(m_hLibrary, "VexacCtl_Hold", &Hold) &&
          Resolve(m_hLibrary, "VexacCtl_Release", &Release) &&
          Resolve(m_hLibrary, "VexacCtl_WaitHeld", &WaitHeld) &&
          Resolve(m_hLibrary, "VexacCtl_WaitIdle", &WaitIdle) &&
          Resolve(m_hLibrary, "VexacCtl_GetOpenHandles", &GetOpenHandles) &&
          Resolve(m_hLibrary, "VexacCtl_Reset", &Reset);
}

CVexacControl::~CVexacControl() {
  if (m_hLibrary != nullptr) dlclose(m_hLibrary);
}

std::wstring CVexacControl::LastPublishedText(GUID* pTopic) const {
  DWORD cchText = 0;
  // Without a buffer this call only asks for the length, which sizes the string for the second
  // call.
  if (GetLastPublished(pTopic, nullptr, 0, &cchText) != S_OK) return std::wstring();
  std::wstring wsText(cchText, L'\0');
  GetLastPublished(pTopic, &wsText[0], cchText, &cchText);
  return wsText;
}

}  // namespace vexa_test
