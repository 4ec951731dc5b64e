// Skeleton until the endpoint is built: every operation reports that the bus
// proxy is not running.
#pragma once

#include "vexaep/vexaep.h"

class CVexaPSEndPointImpl : public IVexaPSEndPoint, public ISubscribeCallback {
 public:
  CVexaPSEndPointImpl() = default;
  ~CVexaPSEndPointImpl() override = default;
  int32_t Initialize() override { return VEXAEP_E_NOTRUNNING; }
  void Uninitialize() override {}
  void Callback(const GUID&, unsigned char* pData, uint32_t, void*) override { delete[] pData; }
  int32_t Publish(const GUID&, const unsigned char*, uint32_t) override { return VEXAEP_E_NOTRUNNING; }
  int32_t Subscribe(const GUID&, ISubscribeCallback*, void*) override { return VEXAEP_E_NOTRUNNING; }
  int32_t Unsubscribe(const GUID&) override { return VEXAEP_E_NOTRUNNING; }
};
