// Texts put on the stand-in's bus past the module, through the functions of
// the stand-in library that the module has already loaded (found with
// dlopen(RTLD_NOLOAD); nothing is loaded here): for deliveries that the
// endpoints would never send. Opens a bus of its own and closes it at the
// end. Any thread; Ok() is false when the library is not loaded.
#pragma once

#include <string>
#include <vector>

#include "bus/VexacApi.h"

namespace vexa_test {

class CRawBus {
 public:
  explicit CRawBus(const std::string& strLibraryPath);
  ~CRawBus();
  CRawBus(const CRawBus&) = delete;
  CRawBus& operator=(const CRawBus&) = delete;

  bool Ok() const { return m_hBus != 0; }
  // One publication of the text on the topic.
  bool PublishText(const GUID& topic, const std::wstring& wstrText);
  // The bytes as Base64 text on the topic.
  bool PublishBytes(const GUID& topic, const std::vector<unsigned char>& bytes);

 private:
  void* m_h = nullptr;
  VEXAC_HANDLE m_hBus = 0;
  PFN_VEXAC_OPENBUS m_pfnOpenBus = nullptr;
  PFN_VEXAC_CLOSEBUS m_pfnCloseBus = nullptr;
  PFN_VEXAC_OPENTOPIC m_pfnOpenTopic = nullptr;
  PFN_VEXAC_CLOSETOPIC m_pfnCloseTopic = nullptr;
  PFN_VEXAC_PUBLISH m_pfnPublish = nullptr;
};

}  // namespace vexa_test
