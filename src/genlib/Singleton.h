// CSingleton<T>: one process-wide instance of T, created on the first
// GetInstance (double-checked under the class's own lock, with a non-throwing
// allocation, so the result may be null) and deleted only by DestroyInstance.
// T derives from CSingleton<T> and befriends it when its constructor is private.
//
// Threads that may use the instance while another thread destroys it (a host
// thread still calling while the module stops) hold a CUse for as long as
// they use it: DestroyInstance waits for the uses that found the instance,
// and a use that starts once the destruction has begun finds none. A use
// never creates the instance.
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

  // Waits for the uses that found the instance, then deletes it. Never from
  // a thread that holds a CUse of it.
  static void DestroyInstance() {
    CLockGuard guard(s_lockInstance);
    T* p = s_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) return;
    s_lUses.fetch_or(kClosing, std::memory_order_acq_rel);
    while ((s_lUses.load(std::memory_order_acquire) & ~kClosing) != 0) Sleep(1);
    s_pInstance.store(nullptr, std::memory_order_release);
    s_lUses.store(0, std::memory_order_release);
    delete p;
  }

  // The instance for the scope, or null (none, or being destroyed). One
  // atomic step at each end.
  class CUse : public CGenNonCopyable {
   public:
    CUse() : m_p(nullptr) {
      long lUses = s_lUses.load(std::memory_order_relaxed);
      do {
        if ((lUses & kClosing) != 0) return;
      } while (!s_lUses.compare_exchange_weak(lUses, lUses + kOneUse, std::memory_order_acquire,
                                              std::memory_order_relaxed));
      m_p = s_pInstance.load(std::memory_order_acquire);
      if (m_p == nullptr) s_lUses.fetch_sub(kOneUse, std::memory_order_release);
    }
    ~CUse() override {
      if (m_p != nullptr) s_lUses.fetch_sub(kOneUse, std::memory_order_release);
    }
    T* Get() const { return m_p; }

   private:
    T* m_p;
  };

 protected:
  CSingleton() = default;

 private:
  // s_lUses: kOneUse for each use that found the instance, plus kClosing
  // while DestroyInstance waits for them.
  static constexpr long kClosing = 1;
  static constexpr long kOneUse = 2;

  static std::atomic<T*> s_pInstance;
  static std::atomic<long> s_lUses;
  static CGenLock s_lockInstance;
};

template <class T>
std::atomic<T*> CSingleton<T>::s_pInstance{nullptr};
template <class T>
std::atomic<long> CSingleton<T>::s_lUses{0};

// s_lockInstance has no generic definition: each instantiation defines it
// explicitly, so that the module's process-wide locks are initialised in one
// translation unit in a fixed order, e.g.
//   template <> GenLib::CGenLock GenLib::CSingleton<CMine>::s_lockInstance{};

}  // namespace GenLib
