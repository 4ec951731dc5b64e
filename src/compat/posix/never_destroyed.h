// Internal to the platform layer: storage for a process-wide object whose
// destructor never runs, so threads that are still running while statics go
// away (at exit or unload) never meet a destroyed lock. T must own no heap
// memory of its own, or that memory would be lost at unload.
#pragma once

#include <new>

namespace compat {

template <typename T>
class TNeverDestroyed {
 public:
  TNeverDestroyed() { new (m_abStorage) T(); }
  TNeverDestroyed(const TNeverDestroyed&) = delete;
  TNeverDestroyed& operator=(const TNeverDestroyed&) = delete;

  T& Get() { return *std::launder(reinterpret_cast<T*>(m_abStorage)); }

 private:
  alignas(T) unsigned char m_abStorage[sizeof(T)];
};

}  // namespace compat
