// CVexaEPFrmwork: this module's framework. Creates the two endpoint kinds by
// name ("VexaMREndPoint", "VexaPSEndPoint", letters A-Z in any case) and
// starts and stops the bus proxy. Endpoint objects belong to the host from
// CreateObject to DestroyObject; the framework keeps no list of them.
#pragma once

#include "framework/CompFramework.h"

class CVexaEPFrmwork : public CCompFramework<CVexaEPFrmwork> {
 public:
  CVexaEPFrmwork() = default;

  // The endpoint's primary interface, or null (null or unknown name, no memory).
  void* CreateObject(const WCHAR* pszName) override;
  // Deletes pInterface when pszName is one of the endpoint names; else nothing.
  void DestroyObject(const WCHAR* pszName, void* pInterface) override;
  // The same without an instance: it needs none, so a host that gives an
  // endpoint back after the last stop does not bring one back to life.
  static void DestroyNamed(const WCHAR* pszName, void* pInterface);
  int DoInitializeDll(void* pReserved) override;
  void DoUninitializeDll() override;
};

// Defined in VexaEPFrmwork.cpp, in the fixed order of the process-wide locks.
template <>
GenLib::CGenLock GenLib::CSingleton<CVexaEPFrmwork>::s_lockInstance;
template <>
GenLib::CGenLock CCompFramework<CVexaEPFrmwork>::s_lockRefCount;
