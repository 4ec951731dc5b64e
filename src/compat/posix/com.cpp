// The COM run time subset: apartment count, GUIDs, task memory, BSTR, VARIANT.
#include "compat/posix/com.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <wchar.h>

#include "compat/posix/errors.h"

namespace {

// The calling thread's apartment: its model and how often it was entered.
struct Apartment {
  // Means something only while ulCount is above zero; the next first entry of the thread
  // overwrites it.
  DWORD dwModel = 0;
  ULONG ulCount = 0;
};
thread_local Apartment t_apartment;

constexpr DWORD kModelMask = COINIT_APARTMENTTHREADED;
// COINIT_DISABLE_OLE1DDE and COINIT_SPEED_OVER_MEMORY are accepted and ignored.
constexpr DWORD kKnownFlags = COINIT_APARTMENTTHREADED | 0x4u | 0x8u;

constexpr int kGuidTextLength = 38;  // without the terminator

void FormatGuid(const GUID& guid, WCHAR* pwsz) {
  static const char kHex[] = "0123456789ABCDEF";
  int n = 0;
  auto fnHex = [&](uint32_t uValue, int nDigits) {
    for (int i = nDigits - 1; i >= 0; --i) pwsz[n++] = kHex[(uValue >> (i * 4)) & 0xF];
  };
  pwsz[n++] = L'{';
  fnHex(guid.Data1, 8);
  pwsz[n++] = L'-';
  fnHex(guid.Data2, 4);
  pwsz[n++] = L'-';
  fnHex(guid.Data3, 4);
  pwsz[n++] = L'-';
  fnHex(guid.Data4[0], 2);
  fnHex(guid.Data4[1], 2);
  pwsz[n++] = L'-';
  for (int i = 2; i < 8; ++i) fnHex(guid.Data4[i], 2);
  pwsz[n++] = L'}';
  pwsz[n] = L'\0';
}

// A BSTR is preceded by its length in bytes, without the terminator.
uint32_t* PrefixOf(BSTR bstr) { return reinterpret_cast<uint32_t*>(bstr) - 1; }

}  // namespace

HRESULT CoInitializeEx(LPVOID pReserved, DWORD dwCoInit) {
  if (pReserved || (dwCoInit & ~kKnownFlags) != 0) return E_INVALIDARG;
  DWORD dwModel = dwCoInit & kModelMask;
  Apartment& apt = t_apartment;
  if (apt.ulCount == 0) {
    apt.dwModel = dwModel;
    apt.ulCount = 1;
    return S_OK;
  }
  // A refused call leaves the count alone, so its caller must not pair it with CoUninitialize.
  if (apt.dwModel != dwModel) return RPC_E_CHANGED_MODE;
  ++apt.ulCount;
  return S_FALSE;
}

void CoUninitialize(void) {
  // Surplus calls are ignored; without the test the unsigned count would wrap and the thread would
  // still seem entered.
  if (t_apartment.ulCount > 0) --t_apartment.ulCount;
}

HRESULT CoCreateGuid(GUID* pGuid) {
  if (!pGuid) return E_INVALIDARG;
  uint8_t abRandom[sizeof(GUID)];
  size_t cbDone = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes after what it already has; pGuid stays untouched until all 16 bytes are in.
  while (cbDone < sizeof(abRandom)) {
    ssize_t cb = getrandom(abRandom + cbDone, sizeof(abRandom) - cbDone, 0);
    if (cb < 0) {
      if (errno == EINTR) continue;
      return HRESULT_FROM_WIN32(CompatErrnoToWin32(errno));
    }
    cbDone += static_cast<size_t>(cb);
  }
  memcpy(pGuid, abRandom, sizeof(GUID));
  // Version 4 (random) in the top bits of Data3, the RFC 4122 variant in Data4[0].
  pGuid->Data3 = static_cast<uint16_t>((pGuid->Data3 & 0x0FFF) | 0x4000);
  // Keeps the low six bits and forces the top two to binary 10: 0xFF becomes 0xBF.
  pGuid->Data4[0] = static_cast<uint8_t>((pGuid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPWSTR* ppwsz) {
  if (!ppwsz) return E_INVALIDARG;
  *ppwsz = static_cast<LPWSTR>(CoTaskMemAlloc((kGuidTextLength + 1) * sizeof(WCHAR)));
  if (!*ppwsz) return E_OUTOFMEMORY;
  FormatGuid(rclsid, *ppwsz);
  return S_OK;
}

int StringFromGUID2(REFGUID rguid, LPWSTR pwsz, int cchMax) {
  // The buffer must hold 39 characters, terminator included; a smaller one is left unwritten and
  // yields 0.
  if (!pwsz || cchMax < kGuidTextLength + 1) return 0;
  FormatGuid(rguid, pwsz);
  return kGuidTextLength + 1;
}

// malloc(0) may return null, which a caller would take for lack of memory.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return malloc(cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { free(pv); }

BSTR SysAllocString(LPCWSTR pwsz) {
  if (!pwsz) return nullptr;
  size_t cch = wcslen(pwsz);
  // Keeps prefix, text and terminator together within 32 bits, so neither the stored byte count
  // nor the allocation size can wrap.
  if (cch > (UINT32_MAX - sizeof(uint32_t)) / sizeof(WCHAR) - 1) return nullptr;
  auto* pBlock = static_cast<uint32_t*>(malloc(sizeof(uint32_t) + (cch + 1) * sizeof(WCHAR)));
  if (!pBlock) return nullptr;
  // With a 4-byte WCHAR, "abc" stores 12 here, in a block of 20 bytes.
  pBlock[0] = static_cast<uint32_t>(cch * sizeof(WCHAR));
  BSTR bstr = reinterpret_cast<BSTR>(pBlock + 1);
  memcpy(bstr, pwsz, (cch + 1) * sizeof(WCHAR));
  return bstr;
}

void SysFreeString(BSTR bstr) {
  if (bstr) free(PrefixOf(bstr));
}

UINT SysStringLen(BSTR bstr) {
  return bstr ? static_cast<UINT>(*PrefixOf(bstr) / sizeof(WCHAR)) : 0;
}

void VariantInit(VARIANT* pvar) {
  if (!pvar) return;
  memset(pvar, 0, sizeof(*pvar));
  pvar->vt = VT_EMPTY;
}

// Only a VT_BSTR value is freed, and vt is read before the reset, so pvar must already be
// initialised. Zeroing drops the freed pointer, so a second call frees nothing.
HRESULT VariantClear(VARIANT* pvar) {
  if (!pvar) return E_INVALIDARG;
  if (pvar->vt == VT_BSTR) SysFreeString(pvar->bstrVal);
  memset(pvar, 0, sizeof(*pvar));
  pvar->vt = VT_EMPTY;
  return S_OK;
}
