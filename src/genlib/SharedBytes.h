// A byte array under shared ownership; the last owner releases it with the
// array release. Outgoing messages are built in one and the proxy's operation
// record shares it instead of copying it.
#pragma once

#include <memory>
#include <new>

#include "compat/win32.h"

namespace GenLib {

typedef std::shared_ptr<BYTE[]> TSharedBytes;

// A zero-filled array of dwLen bytes, or an empty pointer when memory is short.
inline TSharedBytes MakeSharedBytes(size_t dwLen) {
  BYTE* p = new (std::nothrow) BYTE[dwLen == 0 ? 1 : dwLen]();
  if (p == nullptr) return TSharedBytes();
  return TSharedBytes(p);
}

}  // namespace GenLib
