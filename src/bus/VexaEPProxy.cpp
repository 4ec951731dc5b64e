#include "bus/VexaEPProxy.h"

CVexaEPProxy::CVexaEPProxy() : m_lInit(0) {}
CVexaEPProxy::~CVexaEPProxy() {}
int CVexaEPProxy::Initialize() { return static_cast<int>(0xE0010007); }
void CVexaEPProxy::Uninitialize() {}
int CVexaEPProxy::Publish(const GUID&, const GenLib::TSharedBytes&, DWORD) {
  return static_cast<int>(0xE0010007);
}
int CVexaEPProxy::Subscribe(const GUID&, ISubscribeCallback*) { return static_cast<int>(0xE0010007); }
int CVexaEPProxy::Unsubscribe(const GUID&, ISubscribeCallback*) { return static_cast<int>(0xE0010007); }
