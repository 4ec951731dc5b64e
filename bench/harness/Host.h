// The module started through its exports on a private install of the
// stand-in bus library, with helpers that make and end endpoints.
#pragma once

#include "BenchHost.h"
#include "vexaep/vexaep.h"

namespace vexa_bench {

// The module started through its exports on a private install.
class CHost : public CBenchModule {
 public:
  bool Start() {
    m_bStarted = m_install.Create() && Load() && InitializeDll(nullptr) == VEXAEP_OK;
    return m_bStarted;
  }
  ~CHost() { Stop(); }
  // UninitializeDll, once.
  void Stop() {
    if (m_bStarted) UninitializeDll();
    m_bStarted = false;
  }

  IVexaPSEndPoint* NewPS() {
    auto* p = static_cast<IVexaPSEndPoint*>(CreateObject(L"VexaPSEndPoint"));
    if (p != nullptr && p->Initialize() != VEXAEP_OK) {
      DestroyObject(L"VexaPSEndPoint", p);
      return nullptr;
    }
    return p;
  }
  void FreePS(IVexaPSEndPoint* p) {
    if (p == nullptr) return;
    p->Uninitialize();
    DestroyObject(L"VexaPSEndPoint", p);
  }
  IVexaMREndPoint* NewMR() {
    auto* p = static_cast<IVexaMREndPoint*>(CreateObject(L"VexaMREndPoint"));
    if (p != nullptr && p->Initialize() != VEXAEP_OK) {
      DestroyObject(L"VexaMREndPoint", p);
      return nullptr;
    }
    return p;
  }
  void FreeMR(IVexaMREndPoint* p) {
    if (p == nullptr) return;
    p->Uninitialize();
    DestroyObject(L"VexaMREndPoint", p);
  }

 private:
  CBenchInstall m_install;
  bool m_bStarted = false;
};

}  // namespace vexa_bench
