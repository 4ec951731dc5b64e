// Fuzzes the publish/subscribe endpoint's delivery entry: arbitrary decoded
// bytes reach ISubscribeCallback::Callback as the dispatcher hands them over
// (a new (std::nothrow) BYTE[n + 1] buffer, zero-filled, owned by the
// endpoint from the call on). The endpoint must route only a sound publish
// message, hand the host exactly the payload inside the buffer and release
// the buffer once on every path (the leak checker and ASan judge that).
//
// Input: byte 0 picks the topic (even: the subscribed one), the rest is the
// delivered message.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "FuzzSupport.h"
#include "endpoints/VexaPSEndPointImpl.h"

namespace {

const GUID kTopic = {0x5053f022, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOther = {0x5053f022, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 9}};

// The host's subscriber: every payload it gets must lie inside the message.
class CCheckingSubscriber : public ISubscribeCallback {
 public:
  const unsigned char* pBegin = nullptr;
  size_t cbMessage = 0;
  void Callback(const GUID& guidTopic, unsigned char* pData, uint32_t dwDataLen,
                void* pContext) override {
    if (memcmp(&guidTopic, &kTopic, sizeof kTopic) != 0) abort();
    if (pContext != this) abort();
    if (pData != pBegin + 8 || dwDataLen > cbMessage - 8) abort();
    volatile unsigned char sink = 0;
    for (uint32_t i = 0; i < dwDataLen; ++i) sink ^= pData[i];  // reads every byte
    (void)sink;
  }
};

CVexaPSEndPointImpl* g_pEndPoint = nullptr;
CCheckingSubscriber g_subscriber;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  g_pEndPoint = new CVexaPSEndPointImpl();
  // No proxy runs: the endpoint keeps the entry although the bus refused.
  g_pEndPoint->Subscribe(kTopic, &g_subscriber, &g_subscriber);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb == 0 || cb > 1u << 20) return 0;
  const GUID& topic = (pData[0] & 1) == 0 ? kTopic : kOther;
  size_t cbMessage = cb - 1;
  unsigned char* pMessage = new (std::nothrow) unsigned char[cbMessage + 1]();
  if (pMessage == nullptr) return 0;
  memcpy(pMessage, pData + 1, cbMessage);
  g_subscriber.pBegin = pMessage;
  g_subscriber.cbMessage = cbMessage;
  g_pEndPoint->Callback(topic, pMessage, static_cast<uint32_t>(cbMessage), nullptr);
  return 0;
}
