// A byte array under shared ownership; the last owner releases it with the
// array release. Outgoing messages are built in one and the proxy's operation
// record shares it instead of copying it.
#pragma once

#include <memory>
#include <new>

#include "compat/win32.h"
#include "genlib/TransitMemory.h"

namespace GenLib {

typedef std::shared_ptr<BYTE[]> TSharedBytes;

// Shared ownership of p, from new (std::nothrow) (T or T[] as Owned), or an
// empty pointer when p is null or the count's own block cannot be had from
// alloc (p is then released). Never throws, so callers that promise an empty
// result on exhaustion keep that promise for both allocations.
template <typename Owned, typename T, typename Alloc>
std::shared_ptr<Owned> ShareOrEmpty(T* p, const Alloc& alloc) noexcept {
  if (p == nullptr) return std::shared_ptr<Owned>();
  try {
    return std::shared_ptr<Owned>(p, std::default_delete<Owned>(), alloc);
  } catch (const std::bad_alloc&) {
    // The constructor has already released p.
    return std::shared_ptr<Owned>();
  }
}

// An array from new (std::nothrow) T[n].
template <typename T, typename Alloc = std::allocator<T>>
std::shared_ptr<T[]> ShareArray(T* p, const Alloc& alloc = Alloc()) noexcept {
  return ShareOrEmpty<T[]>(p, alloc);
}

// One object from new (std::nothrow) T.
template <typename T, typename Alloc = std::allocator<T>>
std::shared_ptr<T> ShareObject(T* p, const Alloc& alloc = Alloc()) noexcept {
  return ShareOrEmpty<T>(p, alloc);
}

// A zero-filled array of dwLen bytes (at least 1) in transit memory, or an
// empty pointer when memory is short.
inline TSharedBytes MakeSharedBytes(size_t dwLen) noexcept {
  return MakeSharedTransit<BYTE>(dwLen);
}

}  // namespace GenLib
