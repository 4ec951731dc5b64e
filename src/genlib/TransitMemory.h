// Memory for the large buffers of one message on its way through the module
// (a built message, its Base64 text, a delivered text). From
// kTransitPagesFrom bytes on, a buffer has pages of its own from the system,
// given back the moment it is freed; smaller ones come from the ordinary
// non-throwing allocation.
//
// Why: the C library's heaps keep what is freed in them for later use, and
// once a large block has been freed they take every smaller one in as well
// (glibc raises its mmap threshold to the size of each large block freed).
// A stream of large messages, whose buffers are made and freed on several
// threads, would leave several payloads' worth of resident memory behind in
// each thread's heap. The host's allocator settings stay as they are.
//
// Any thread; nothing here logs or throws, except TTransitAllocator::allocate,
// which throws std::bad_alloc as an allocator must (its users catch it).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "compat/win32.h"

namespace GenLib {

constexpr size_t kTransitPagesFrom = 64 * 1024;

// cb bytes (at least 1), or null when memory is short; zero-filled unless
// the caller writes every byte itself (pages from the system always are).
// Released with FreeTransit and the same cb.
inline void* AllocTransit(size_t cb, bool bZeroFill = true) noexcept {
  if (cb == 0) cb = 1;
  if (cb >= kTransitPagesFrom)
    return VirtualAlloc(nullptr, cb, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  void* p = ::operator new(cb, std::nothrow);
  if (p != nullptr && bZeroFill) memset(p, 0, cb);
  return p;
}

inline void FreeTransit(void* p, size_t cb) noexcept {
  if (p == nullptr) return;
  if (cb == 0) cb = 1;
  if (cb >= kTransitPagesFrom) {
    VirtualFree(p, 0, MEM_RELEASE);
  } else {
    ::operator delete(p);
  }
}

// For containers that carry a payload (the Base64 text of a message).
template <class T>
struct TTransitAllocator {
  typedef T value_type;
  TTransitAllocator() noexcept = default;
  template <class U>
  TTransitAllocator(const TTransitAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    // A container constructs its elements itself.
    void* p = AllocTransit(n * sizeof(T), false);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { FreeTransit(p, n * sizeof(T)); }
};
template <class T, class U>
bool operator==(const TTransitAllocator<T>&, const TTransitAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const TTransitAllocator<T>&, const TTransitAllocator<U>&) noexcept {
  return false;
}

// Wide text in transit memory: the Base64 text of an outgoing message.
typedef std::basic_string<WCHAR, std::char_traits<WCHAR>, TTransitAllocator<WCHAR>> TTransitWText;

// A shared, zero-filled array of n elements (at least 1) of a trivial type
// in transit memory, released by its last owner; empty when memory is short
// (for the array or for the share's count). Never throws.
template <class T>
std::shared_ptr<T[]> MakeSharedTransit(size_t n) noexcept {
  if (n == 0) n = 1;
  if (n > SIZE_MAX / sizeof(T)) return std::shared_ptr<T[]>();
  const size_t cb = n * sizeof(T);
  T* p = static_cast<T*>(AllocTransit(cb));
  if (p == nullptr) return std::shared_ptr<T[]>();
  try {
    return std::shared_ptr<T[]>(p, [cb](T* q) { FreeTransit(q, cb); });
  } catch (const std::bad_alloc&) {
    // The constructor has already released p through the deleter.
    return std::shared_ptr<T[]>();
  }
}

}  // namespace GenLib
