// CSingleton<T>: one process-wide instance of T, created on the first
// GetInstance (double-checked under the class's own lock, with a non-throwing
// allocation, so the result may be null) and deleted only by DestroyInstance.
// T derives from CSingleton<T> and befriends it when its constructor is private.
#pragma once

#include <atomic>
#include <new>

#include "genlib/GenLock.h"

namespace GenLib {

template <class T>
class CSingleton : public CGenNonCopyable {
 public:
  static T* GetInstance() {
    T* p = s_pInstance.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    CLockGuard guard(s_lockInstance);
    p = s_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new (std::nothrow) T();
      s_pInstance.store(p, std::memory_order_release);
    }
    return p;
  }

  // The instance if there is one; never creates it.
  static T* PeekInstance() { return s_pInstance.load(std::memory_order_acquire); }

  static void DestroyInstance() {
    CLockGuard guard(s_lockInstance);
    T* p = s_pInstance.load(std::memory_order_relaxed);
    if (p != nullptr) {
      delete p;
      s_pInstance.store(nullptr, std::memory_order_release);
    }
  }

 protected:
  CSingleton() = default;

 private:
  static std::atomic<T*> s_pInstance;
  static CGenLock s_lockInstance;
};

template <class T>
std::atomic<T*> CSingleton<T>::s_pInstance{nullptr};

// s_lockInstance has no generic definition: each instantiation defines it
// explicitly, so that the module's process-wide locks are initialised in one
// translation unit in a fixed order, e.g.
//   template <> GenLib::CGenLock GenLib::CSingleton<CMine>::s_lockInstance{};

}  // namespace GenLib
