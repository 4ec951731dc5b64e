// Runs a function when the scope ends, however it ends: also when a failed
// ASSERT_* returns from the test early. Declared after the objects that
// callbacks on other threads use, it stops those callbacks (uninitializes
// the endpoints, opens a gate, joins a thread) before any of them is
// destroyed.
#pragma once

#include <functional>
#include <utility>

namespace vexa_test {

class CAtScopeExit {
 public:
  explicit CAtScopeExit(std::function<void()> fn) : m_fn(std::move(fn)) {}
  ~CAtScopeExit() {
    if (m_fn) m_fn();
  }
  CAtScopeExit(const CAtScopeExit&) = delete;
  CAtScopeExit& operator=(const CAtScopeExit&) = delete;

 private:
  std::function<void()> m_fn;
};

}  // namespace vexa_test
