/*
 * Sizes, loads and queries a file's version block in one heap buffer, and writes both outputs only
 * once the fixed-information query has passed its checks.
 */
#include "genlib/FileVersion.h"

#include <new>

namespace GenLib {

bool GetFileVersion(const std::wstring& wstrPath, DWORD& dwVersionMS, DWORD& dwVersionLS) {
  if (wstrPath.empty()) return false;
  DWORD dwHandle = 0;
  const DWORD cbInfo = GetFileVersionInfoSizeW(wstrPath.c_str(), &dwHandle);
  if (cbInfo == 0) return false;
  BYTE* pbInfo = new (std::nothrow) BYTE[cbInfo]();
  if (pbInfo == nullptr) return false;

  bool bOk = false;
  if (GetFileVersionInfoW(wstrPath.c_str(), dwHandle, cbInfo, pbInfo)) {
    LPVOID pvFixed = nullptr;
    UINT cbFixed = 0;
    if (VerQueryValueW(pbInfo, L"\\", &pvFixed, &cbFixed) && pvFixed != nullptr &&
        cbFixed >= sizeof(VS_FIXEDFILEINFO)) {
      const VS_FIXEDFILEINFO* pFixed = static_cast<const VS_FIXEDFILEINFO*>(pvFixed);
      dwVersionMS = pFixed->dwFileVersionMS;
      dwVersionLS = pFixed->dwFileVersionLS;
      bOk = true;
    }
  }
  delete[] pbInfo;
  return bOk;
}

}  // namespace GenLib
