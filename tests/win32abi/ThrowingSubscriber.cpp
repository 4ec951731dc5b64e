// The throwing subscriber of an MSVC-ABI host: built with C++ exceptions on,
// so that its throw is the platform's (_CxxThrowException, exception code
// 0xE06D7363) and its frame carries a cleanup for the system to unwind.
#include "HostScenario.h"

namespace {

long Increment(volatile long* p) { return __atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL); }

// Counts its destruction: on the frame (unwound or left) and as the thrown object.
class CCounted {
 public:
  explicit CCounted(volatile long* pCount) : m_pCount(pCount) {}
  ~CCounted() { Increment(m_pCount); }

 private:
  volatile long* m_pCount;
};

class CThrowingSubscriber : public ISubscribeCallback {
 public:
  explicit CThrowingSubscriber(SThrowStats* pStats) : m_pStats(pStats) {}
  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD dwDataLen, void*) override {
    CCounted guard(&m_pStats->nUnwound);
    if (dwDataLen == 5 && pData[0] == 't') {
      Increment(&m_pStats->nThrown);
      throw CCounted(&m_pStats->nThrownDestroyed);
    }
    Increment(&m_pStats->nDelivered);
  }

 private:
  SThrowStats* m_pStats;
};

}  // namespace

ISubscribeCallback* NewThrowingSubscriber(SThrowStats* pStats) {
  return new CThrowingSubscriber(pStats);
}
