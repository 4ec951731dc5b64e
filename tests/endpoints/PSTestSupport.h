// Small pieces shared by the publish/subscribe tests: the recording
// subscriber, delivery buffers as the dispatcher makes them, and
// GUID literals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "RecordingSubscriber.h"
#include "genlib/GuidText.h"
#include "vexaep/vexaep.h"

namespace pubsub_test {

using Bytes = std::vector<unsigned char>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline GUID Topic(uint8_t n) {
  GUID g = {0x5A5A0000u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, n}};
  return g;
}

using GenLib::IsSameGuid;

// A decoded message as the dispatcher hands it over: n + 1 zero-filled bytes
// from the non-throwing array allocation, owned by the callee.
inline unsigned char* NewDelivery(const Bytes& msg) {
  unsigned char* p = new (std::nothrow) unsigned char[msg.size() + 1]();
  if (p != nullptr && !msg.empty()) std::memcpy(p, msg.data(), msg.size());
  return p;
}

// A publish message (type 1) around payload.
inline Bytes PublishMsg(const Bytes& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes m(8 + payload.size(), 0);
  m[0] = 1;
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<unsigned char>(n >> (8 * i));
  for (size_t i = 0; i < payload.size(); ++i) m[8 + i] = payload[i];
  return m;
}

using Delivery = vexa_test::CDelivery;
using RecordingSubscriber = vexa_test::CRecordingSubscriber;

// Holds every delivery until Open() (at most 20 s each); counts them.
class GateSubscriber : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nCalls;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_bOpen; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_nCalls > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nCalls = 0;
  bool m_bOpen = false;
};

}  // namespace pubsub_test
