// Skeleton until the endpoint is built: every operation reports that the bus
// proxy is not running.
#pragma once

#include "vexaep/vexaep.h"

class CVexaMREndPointImpl : public IVexaMREndPoint, public ISubscribeCallback {
 public:
  CVexaMREndPointImpl() = default;
  ~CVexaMREndPointImpl() override = default;
  int32_t Initialize() override { return VEXAEP_E_NOTRUNNING; }
  void Uninitialize() override {}
  void Callback(const GUID&, unsigned char* pData, uint32_t, void*) override { delete[] pData; }
  int32_t Receive(const GUID&, IReceiveCallback*, void*) override { return VEXAEP_E_NOTRUNNING; }
  void Unreceive(const GUID&) override {}
  int32_t Reply(int32_t, const unsigned char*, uint32_t, void*) override { return VEXAEP_E_NOTRUNNING; }
  int32_t AsynSend(const GUID&, const unsigned char*, uint32_t, IAsynSendCallback*, void*) override {
    return VEXAEP_E_NOTRUNNING;
  }
  int32_t AsynSend(const GUID&, const unsigned char*, uint32_t) override { return VEXAEP_E_NOTRUNNING; }
  int32_t SyncSend(const GUID&, const unsigned char*, uint32_t, int32_t*, unsigned char**, uint32_t*,
                   uint32_t) override {
    return VEXAEP_E_NOTRUNNING;
  }
  int32_t Release(unsigned char*) override { return VEXAEP_E_NOTRUNNING; }
};
