// Small helpers shared by the message-request tests: GUIDs, log-line search,
// waiting on an effect with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "genlib/GuidText.h"
#include "vexaep/vexaep.h"

namespace msgreq_test {

inline GUID MakeGuid(uint32_t n) {
  GUID g;
  g.Data1 = n;
  g.Data2 = 0x1234;
  g.Data3 = 0x5678;
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(0xA0 + i);
  return g;
}

using GenLib::IsSameGuid;

// Lines that end with the given text (the prefix carries thread id and level).
inline size_t CountEnding(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines)
    if (line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      ++n;
  return n;
}

// A value that other threads set and tests wait for with a deadline.
class CSignal {
 public:
  void Notify(const std::function<void()>& change = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (change) change();
    ++m_nCount;
    m_cv.notify_all();
  }
  // True when at least nCount notifications arrived within the deadline.
  bool WaitFor(int nCount, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline, [&] { return m_nCount >= nCount; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCount;
  }
  template <class F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nCount = 0;
};

}  // namespace msgreq_test
