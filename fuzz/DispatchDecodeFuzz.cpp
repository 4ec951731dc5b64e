// Fuzzes the dispatcher's decode of arbitrary wide text: each input becomes
// the delivered text of one record (4 input bytes per wide character, any
// value), kept and handed to a running CParallelPCQueue exactly as the proxy
// does.
// A text that decodes must reach the subscriber as a zero-filled buffer of
// n + 1 bytes holding what the Base64 routine itself decodes, with a zero
// byte behind it; one that does not must reach nobody. The subscriber frees
// the buffer as an endpoint does.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/ParallelPCQueue.h"
#include "genlib/Base64.h"

namespace {

const GUID kTopic = {0x44495350, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class CCheckingSubscriber : public ISubscribeCallback {
 public:
  std::vector<BYTE> vecExpected;
  bool bExpectCall = false;
  int nCalls = 0;
  void Callback(const GUID& guidTopic, unsigned char* pData, uint32_t dwDataLen,
                void* pContext) override {
    ++nCalls;
    if (!bExpectCall || pData == nullptr) abort();
    if (memcmp(&guidTopic, &kTopic, sizeof kTopic) != 0 || pContext != this) abort();
    if (dwDataLen != vecExpected.size()) abort();
    if (dwDataLen > 0 && memcmp(pData, vecExpected.data(), dwDataLen) != 0) abort();
    if (pData[dwDataLen] != 0) abort();
    delete[] pData;
  }
};

CParallelPCQueue* g_pDispatcher = nullptr;
CCheckingSubscriber g_subscriber;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  g_pDispatcher = new CParallelPCQueue();
  if (g_pDispatcher->Initialize() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb > 1u << 16) return 0;
  std::wstring wstrText = vexa_fuzz::WideText(pData, cb);

  // What the Base64 routine makes of the text, for comparison.
  BYTE* pNone = nullptr;
  DWORD dwSize = 0;
  g_subscriber.vecExpected.clear();
  g_subscriber.bExpectCall = false;
  if (!wstrText.empty() &&
      GenLib::Base64DecodeW(wstrText, &pNone, &dwSize) == GenLib::kBase64BufferTooSmall) {
    BYTE* pExpected = new BYTE[dwSize + 1]();
    DWORD dwLen = dwSize;
    if (GenLib::Base64DecodeW(wstrText, &pExpected, &dwLen) == 0) {
      g_subscriber.vecExpected.assign(pExpected, pExpected + dwLen);
      g_subscriber.bExpectCall = true;
    }
    delete[] pExpected;
  }

  size_t cch = wstrText.size();
  // Kept as the proxy keeps a delivered text: one byte per character.
  TSharedText spText(new char[cch + 1]());
  if (cch > 0) GenLib::Base64BytesFromWide(wstrText.data(), cch, spText.get());
  _VEXA_CALLBACK_ITEM item{};
  item.hVexaSink = 7;
  item.pSubscribeCallback = &g_subscriber;
  item.guid = kTopic;
  item.pData = spText;
  item.uiLength = static_cast<DWORD>(cch);
  item.pContext = &g_subscriber;

  g_subscriber.nCalls = 0;
  int nRet = g_pDispatcher->Dispatch(item);
  if (cch == 0) {
    if (nRet == 0) abort();  // an empty text is an incomplete record
    return 0;
  }
  if (nRet != 0) abort();
  CDeliveryTracker::WaitForDeliveries(&g_subscriber);
  if (g_subscriber.nCalls != (g_subscriber.bExpectCall ? 1 : 0)) abort();
  return 0;
}
