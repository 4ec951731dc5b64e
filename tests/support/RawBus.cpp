/*
 * Looks up five bus functions by name in a library the process already has and opens one bus
 * handle, on which both publish calls depend. Bytes are turned into Base64 and take the text path,
 * which opens and closes a topic around each publication.
 */
#include "RawBus.h"

#include <dlfcn.h>

#include "genlib/Base64.h"

namespace vexa_test {

CRawBus::CRawBus(const std::string& strLibraryPath) {
  m_h = dlopen(strLibraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (m_h == nullptr) return;
  m_pfnOpenBus = reinterpret_cast<PFN_VEXAC_OPENBUS>(dlsym(m_h, "OpenBus"));
  m_pfnCloseBus = reinterpret_cast<PFN_VEXAC_CLOSEBUS>(dlsym(m_h, "CloseBus"));
  m_pfnOpenTopic = reinterpret_cast<PFN_VEXAC_OPENTOPIC>(dlsym(m_h, "OpenTopic"));
  m_pfnCloseTopic = reinterpret_cast<PFN_VEXAC_CLOSETOPIC>(dlsym(m_h, "CloseTopic"));
  m_pfnPublish = reinterpret_cast<PFN_VEXAC_PUBLISH>(dlsym(m_h, "Publish"));
  // With an export missing, m_hBus stays 0, so publishing returns false and the destructor never
  // calls a null m_pfnCloseBus.
  if (m_pfnOpenBus && m_pfnCloseBus && m_pfnOpenTopic && m_pfnCloseTopic && m_pfnPublish)
    m_pfnOpenBus(1, &m_hBus);
}

CRawBus::~CRawBus() {
  if (m_hBus != 0) m_pfnCloseBus(m_hBus);
  // Comes after closing the bus, since m_pfnCloseBus points into this library.
  if (m_h != nullptr) dlclose(m_h);
}

bool CRawBus::PublishText(const GUID& topic, const std::wstring& wstrText) {
  if (m_hBus == 0) return false;
  VEXAC_HANDLE hTopic = 0;
  if (FAILED(m_pfnOpenTopic(m_hBus, &topic, &hTopic))) return false;
  DWORD dwId = 0;
  HRESULT hr =
      m_pfnPublish(hTopic, 0, wstrText.c_str(), static_cast<DWORD>(wstrText.size()), &dwId);
  m_pfnCloseTopic(hTopic);
  return SUCCEEDED(hr);
}

bool CRawBus::PublishBytes(const GUID& topic, const std::vector<unsigned char>& bytes) {
  std::wstring wstrText;
  if (GenLib::Base64EncodeW(bytes.data(), static_cast<DWORD>(bytes.size()), wstrText) != 0)
    return false;
  return PublishText(topic, wstrText);
}

}  // namespace vexa_test
