// The smallest host: start the module, subscribe to a topic, publish on it,
// wait for the delivery, stop. Run with VEXAEP_REGISTRY set to the kit's
// registry file (<prefix>/share/vexaep/registry.reg).
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "vexaep/vexaep.h"

// Called on a dispatcher thread of the module; pData is valid during the call.
class Subscriber : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD dwDataLen, void*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strReceived.assign(reinterpret_cast<const char*>(pData), dwDataLen);
    m_cv.notify_all();
  }
  bool Wait(std::string* pstrOut) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool bGot =
        m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return !m_strReceived.empty(); });
    *pstrOut = m_strReceived;
    return bGot;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_strReceived;
};

int main() {
  int32_t nRet = InitializeDll(nullptr);
  if (nRet != VEXAEP_OK) {
    fprintf(stderr, "InitializeDll failed: 0x%08X\n", static_cast<unsigned>(nRet));
    UninitializeDll();  // every InitializeDll, failed or not, has its UninitializeDll
    return 1;
  }
  auto* pEndPoint = static_cast<IVexaPSEndPoint*>(CreateObject(L"VexaPSEndPoint"));
  const GUID topic = {
      0x3F2504E0u, 0x4F89, 0x11D3, {0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01}};
  const char szHello[] = "hello from the example host";
  Subscriber subscriber;
  std::string strReceived;
  bool bOk = pEndPoint != nullptr && pEndPoint->Initialize() == VEXAEP_OK &&
             pEndPoint->Subscribe(topic, &subscriber, nullptr) == VEXAEP_OK &&
             pEndPoint->Publish(topic, reinterpret_cast<const unsigned char*>(szHello),
                                static_cast<uint32_t>(strlen(szHello))) == VEXAEP_OK &&
             subscriber.Wait(&strReceived);
  printf("%s: %s\n", bOk ? "received" : "failed", strReceived.c_str());
  if (pEndPoint != nullptr) {
    pEndPoint->Uninitialize();  // also unsubscribes
    DestroyObject(L"VexaPSEndPoint", pEndPoint);
  }
  UninitializeDll();
  return bOk && strReceived == szHello ? 0 : 1;
}
