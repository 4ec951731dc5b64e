#include "bus/VexacVersion.h"

bool IsHealthCheckVersion(DWORD dwVersionMS, DWORD dwVersionLS) {
  DWORD dwMajor = dwVersionMS >> 16, dwMinor = dwVersionMS & 0xFFFF;
  DWORD dwBuild = dwVersionLS >> 16, dwRevision = dwVersionLS & 0xFFFF;
  if (dwMajor != 1) return dwMajor > 1;
  if (dwMinor != 0) return true;
  if (dwBuild != 0) return true;
  return dwRevision >= 1003;
}
