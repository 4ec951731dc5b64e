// The bus client library's function table: one load of the library, its
// functions looked up once per load and its Initialize called, and the calls
// into the table. The table and its one-time guard are process-wide; they are
// written only by InitializeVexaStub behind the guard and emptied by
// ReleaseVexaStub, and read on the proxy's worker thread without a lock.
#pragma once

#include <string>

#include "bus/VexacApi.h"
#include "compat/win32.h"

// Loads the library at wsVexaPath, looks its functions up and calls its
// Initialize(0), once per load. 0 at once when already done; E_FAIL when
// the load or a lookup fails (entries found so far stay, the library stays
// loaded); otherwise the library's Initialize result.
HRESULT InitializeVexaStub(const std::wstring& wsVexaPath);

// Releases the library and forgets everything looked up in it.
void ReleaseVexaStub();

// The table entry at nIndex; null when not looked up.
FARPROC VexacEntry(int nIndex);

// The table entry of function N with its own type; null when not looked up.
// The cast passes through void (*)(), the generic function pointer type.
template <int N>
typename TVexacFunction<N>::Type VexacFn() {
  typedef void (*PFN_GENERIC)();
  return reinterpret_cast<typename TVexacFunction<N>::Type>(
      reinterpret_cast<PFN_GENERIC>(VexacEntry(N)));
}

// Calls function N of the library; E_FAIL when it was not looked up.
template <int N, class... TArgs>
HRESULT CallVexac(TArgs... args) {
  const auto pfn = VexacFn<N>();
  return pfn != nullptr ? pfn(args...) : E_FAIL;
}
