// Fuzzes PathAppendW of the POSIX layer: a base path and a tail of arbitrary
// wide characters. The base lies in a heap buffer of exactly MAX_PATH
// characters, so ASan sees any write past it. A failed call leaves the
// buffer unchanged; a successful one leaves a terminated path without a "."
// or ".." component and without a backslash.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "compat/win32.h"

namespace {

bool HasDotComponent(const WCHAR* pwsz) {
  std::wstring wstr(pwsz);
  size_t begin = 0;
  while (begin <= wstr.size()) {
    size_t end = wstr.find(L'/', begin);
    if (end == std::wstring::npos) end = wstr.size();
    std::wstring part = wstr.substr(begin, end - begin);
    if (part == L"." || part == L"..") return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb < 2 || cb > 4 * 4 * MAX_PATH) return 0;
  // Byte 0: how many wide characters (4 bytes each) belong to the base.
  size_t cchBase = pData[0];
  std::wstring wstrAll = vexa_fuzz::WideText(pData + 1, cb - 1);
  // Control characters stand for the characters that matter (separators,
  // dots, a drive), so that mutations reach them often; the rest stays.
  for (wchar_t& wc : wstrAll) {
    uint32_t u = static_cast<uint32_t>(wc);
    if (u < 0x20) {
      static const wchar_t kAlphabet[] = L"/\\.a:Xb";
      wc = kAlphabet[u % 7];
    }
  }
  if (cchBase > wstrAll.size()) cchBase = wstrAll.size();
  if (cchBase >= MAX_PATH) cchBase = MAX_PATH - 1;
  std::wstring wstrBase = wstrAll.substr(0, cchBase);
  std::wstring wstrMore = wstrAll.substr(cchBase);

  std::vector<WCHAR> vecPath(MAX_PATH, L'\0');
  WCHAR* pwszPath = new WCHAR[MAX_PATH];
  wmemset(pwszPath, 0, MAX_PATH);
  wmemcpy(pwszPath, wstrBase.data(), wstrBase.size());
  wmemcpy(vecPath.data(), pwszPath, MAX_PATH);

  BOOL bOk = PathAppendW(pwszPath, wstrMore.c_str());
  if (!bOk) {
    if (wmemcmp(vecPath.data(), pwszPath, MAX_PATH) != 0) abort();
  } else {
    if (wmemchr(pwszPath, L'\0', MAX_PATH) == nullptr) abort();
    if (wcschr(pwszPath, L'\\') != nullptr) abort();
    if (HasDotComponent(pwszPath)) abort();
  }
  delete[] pwszPath;

  // Null arguments are refused.
  WCHAR wszOne[MAX_PATH] = L"a";
  if (PathAppendW(nullptr, wstrMore.c_str()) || PathAppendW(wszOne, nullptr)) abort();
  return 0;
}
