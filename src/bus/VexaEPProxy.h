// CVexaEPProxy: the process-wide bus proxy. Every bus operation of the process
// is queued to its one worker thread and carried out there in queue order;
// the requesting thread blocks until its operation is done.
//
// Requesting side (any host thread): Publish, Subscribe, Unsubscribe return 0
// or a module result code. m_lInit is 1 while the proxy runs (read it with
// InterlockedCompareExchange(&m_lInit, 0, 0)).
// Start and stop (Initialize, Uninitialize) are driven by the framework.
#pragma once

#include "compat/win32.h"
#include "genlib/SharedBytes.h"
#include "genlib/Singleton.h"
#include "vexaep/vexaep.h"

class CVexaEPProxy : public GenLib::CSingleton<CVexaEPProxy> {
 public:
  CVexaEPProxy();
  ~CVexaEPProxy() override;

  int Initialize();
  void Uninitialize();

  int Publish(const GUID& guid, const GenLib::TSharedBytes& spData, DWORD nDataLen);
  int Subscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback);
  int Unsubscribe(const GUID& guid, ISubscribeCallback* pSubscribeCallback);

  volatile LONG m_lInit;
};
