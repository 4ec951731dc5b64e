// Typed access to the test control (VexacCtl_* exports, see
// standins/tavrovexac/VexacCtl.h) of a stand-in bus client library that is
// already loaded into the process, e.g. by the module from a private
// install. The constructor finds it with dlopen(RTLD_NOLOAD), so it never
// loads anything itself; Ok() is false when the library is not loaded or an
// export is missing.
//
// While this object lives it holds a reference on the library, which keeps
// it mapped (and its state alive) across the module's FreeLibrary; end it
// before a test checks that the library was unloaded. The functions may be
// called from any thread.
#pragma once

#include <string>

#include "VexacCtl.h"

namespace vexa_test {

class CVexacControl {
 public:
  explicit CVexacControl(const std::string& strLibraryPath, bool bLoad = false);
  ~CVexacControl();
  CVexacControl(const CVexacControl&) = delete;
  CVexacControl& operator=(const CVexacControl&) = delete;

  bool Ok() const { return m_bOk; }

  PFN_VEXACCTL_FAILNEXT FailNext = nullptr;
  PFN_VEXACCTL_SETUNHEALTHY SetUnhealthy = nullptr;
  PFN_VEXACCTL_CALLCOUNT CallCount = nullptr;
  PFN_VEXACCTL_GETLASTPUBLISHED GetLastPublished = nullptr;
  PFN_VEXACCTL_INJECTDELIVERY InjectDelivery = nullptr;
  PFN_VEXACCTL_HOLD Hold = nullptr;
  PFN_VEXACCTL_RELEASE Release = nullptr;
  PFN_VEXACCTL_WAITHELD WaitHeld = nullptr;
  PFN_VEXACCTL_WAITIDLE WaitIdle = nullptr;
  PFN_VEXACCTL_GETOPENHANDLES GetOpenHandles = nullptr;
  PFN_VEXACCTL_RESET Reset = nullptr;

  // The last published text (empty when none) and its topic.
  std::wstring LastPublishedText(GUID* pTopic = nullptr) const;

 private:
  void* m_hLibrary = nullptr;
  bool m_bOk = false;
};

}  // namespace vexa_test
