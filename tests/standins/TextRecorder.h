// CRecorder: a transport receiver for the tests that records the texts
// handed to it, in arrival order, for the test's thread to wait on (WaitFor,
// with a deadline of its own) or to take (Take). Any thread may hand texts on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Transport.h"

namespace vexa_transport_test {

class CRecorder : public tavrovexac::ITransportReceiver {
 public:
  HRESULT OnText(const GUID&, std::shared_ptr<const std::wstring> spText) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.push_back(*spText);
    m_cv.notify_all();
    return S_OK;
  }
  // The texts so far, once there are n of them or after 10 s.
  std::vector<std::wstring> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_texts.size() >= n; });
    return m_texts;
  }
  // The texts so far, forgotten here.
  std::vector<std::wstring> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::wstring> texts;
    texts.swap(m_texts);
    return texts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::wstring> m_texts;
};

}  // namespace vexa_transport_test
