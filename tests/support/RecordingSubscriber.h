// The one recording subscriber of the test suites: it keeps every delivery
// (topic, bytes, length, context, thread) and lets a test wait for a count
// or a text. Behind an endpoint the endpoint keeps the buffer (kBorrowed);
// called by the dispatcher directly, as in the proxy's and the dispatcher's
// tests, the subscriber owns the buffer and frees it (kOwned), and the
// record keeps the byte the dispatcher puts after the payload.
// Only the public header is needed, so hosts that load the module use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexaep/vexaep.h"

namespace vexa_test {

struct CDelivery {
  GUID topic;
  std::vector<unsigned char> data;  // the payload
  uint32_t dwDataLen;               // the length the callback was given
  void* pContext;
  std::thread::id thread;
  int nTerminator;  // an owned buffer's byte after the payload; -1 when borrowed

  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(data.data()), dwDataLen);
  }
};

class CRecordingSubscriber : public ISubscribeCallback {
 public:
  enum class EBuffer { kBorrowed, kOwned };
  static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

  explicit CRecordingSubscriber(EBuffer eBuffer = EBuffer::kBorrowed) : m_eBuffer(eBuffer) {}

  void Callback(const GUID& guidTopic, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override {
    Record(guidTopic, pData, dwDataLen, pContext);
  }

  // Waits up to the deadline until at least n deliveries arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds deadline = kWait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline, [&] { return m_deliveries.size() >= n; });
  }
  // Waits up to the deadline until a delivery of this text arrived.
  bool WaitForText(const std::string& strText, std::chrono::milliseconds deadline = kWait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline, [&] {
      for (const CDelivery& d : m_deliveries)
        if (d.Text() == strText) return true;
      return false;
    });
  }
  std::vector<CDelivery> Deliveries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
  }
  // The payloads as text, in the order they arrived.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const CDelivery& d : Deliveries()) texts.push_back(d.Text());
    return texts;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries.size();
  }

 protected:
  // Keeps one delivery (and frees an owned buffer); gives how many this
  // subscriber had recorded before it.
  size_t Record(const GUID& guidTopic, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) {
    CDelivery d{
        guidTopic, {}, static_cast<uint32_t>(dwDataLen), pContext, std::this_thread::get_id(), -1};
    if (pData != nullptr) {
      d.data.assign(pData, pData + dwDataLen);
      if (m_eBuffer == EBuffer::kOwned) d.nTerminator = pData[dwDataLen];
    }
    if (m_eBuffer == EBuffer::kOwned) delete[] pData;
    // Notified under the lock: a waiter cannot return (and end this object)
    // before the notification is done.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries.push_back(std::move(d));
    m_cv.notify_all();
    return m_deliveries.size() - 1;
  }

 private:
  const EBuffer m_eBuffer;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<CDelivery> m_deliveries;
};

}  // namespace vexa_test
