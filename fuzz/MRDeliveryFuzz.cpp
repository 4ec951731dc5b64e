// Fuzzes the message-request endpoint's delivery entry: arbitrary decoded
// bytes reach ISubscribeCallback::Callback as the dispatcher hands them over
// (a new (std::nothrow) BYTE[n + 1] buffer, zero-filled, owned by the
// endpoint from the call on). One-way messages and requests go to the
// registered handler, replies to the reply matching; whatever the bytes, the
// endpoint reads nothing outside the message, hands a handler only payload
// inside it, and releases the buffer and every reply context once.
//
// Input: byte 0 picks the topic (even: the registered one), the rest is the
// delivered message.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "FuzzSupport.h"
#include "endpoints/VexaMREndPointImpl.h"

namespace {

const GUID kResponder = {0x4d52f022, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOther = {0x4d52f022, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 9}};

CVexaMREndPointImpl* g_pEndPoint = nullptr;

// The host's handler: checks the payload bounds and answers every request
// (Reply releases the context even though no bus takes the reply).
class CCheckingHandler : public IReceiveCallback {
 public:
  const unsigned char* pBegin = nullptr;
  size_t cbMessage = 0;
  void Callback(const GUID& guidID, const unsigned char* pData, uint32_t dwDataLen, void* pReplyCtx,
                void* pContext) override {
    if (memcmp(&guidID, &kResponder, sizeof kResponder) != 0) abort();
    if (pContext != this) abort();
    if (dwDataLen > 0) {
      if (pData < pBegin || pData + dwDataLen > pBegin + cbMessage) abort();
      volatile unsigned char sink = 0;
      for (uint32_t i = 0; i < dwDataLen; ++i) sink ^= pData[i];
      (void)sink;
    }
    if (pReplyCtx != nullptr) g_pEndPoint->Reply(0, pData, dwDataLen, pReplyCtx);
  }
};

CCheckingHandler g_handler;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  g_pEndPoint = new CVexaMREndPointImpl();
  // No proxy runs: the handler stays registered although the bus refused.
  g_pEndPoint->Receive(kResponder, &g_handler, &g_handler);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb == 0 || cb > 1u << 20) return 0;
  const GUID& topic = (pData[0] & 1) == 0 ? kResponder : kOther;
  size_t cbMessage = cb - 1;
  unsigned char* pMessage = new (std::nothrow) unsigned char[cbMessage + 1]();
  if (pMessage == nullptr) return 0;
  memcpy(pMessage, pData + 1, cbMessage);
  g_handler.pBegin = pMessage;
  g_handler.cbMessage = cbMessage;
  static_cast<ISubscribeCallback*>(g_pEndPoint)
      ->Callback(topic, pMessage, static_cast<uint32_t>(cbMessage), nullptr);
  return 0;
}
