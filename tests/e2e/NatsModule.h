// The module loaded into the test process as a host loads it, started
// against one nats-server, with one initialized endpoint of each kind. Start
// sets TAVROVEXAC_URL (the bus client library reads it when the bus opens);
// Stop ends the endpoints and the module and puts the variable back. Stop is
// safe after a failed or partial Start and runs again from the destructor.
#pragma once

#include <string>

#include "ModuleLoader.h"

namespace vexa_e2e {

class CNatsModule {
 public:
  ~CNatsModule() { Stop(); }

  // Returns "" when the module runs with both endpoints, else what failed.
  std::string Start(const std::string& strUrl);
  void Stop();

  IVexaPSEndPoint* PS() const { return m_pPS; }
  IVexaMREndPoint* MR() const { return m_pMR; }

 private:
  LoadedModule m_module;
  bool m_bStarted = false;
  bool m_bUrlSet = false;
  bool m_bHadUrl = false;
  std::string m_strOldUrl;
  IVexaPSEndPoint* m_pPS = nullptr;
  IVexaMREndPoint* m_pMR = nullptr;
};

}  // namespace vexa_e2e
