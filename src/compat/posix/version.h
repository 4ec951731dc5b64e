// File version information. A library carries its four-part version in an
// ELF note ".note.vexa.version" (see cmake/VexaFileVersion.cmake), read from
// the file without loading it. A file without the note fails with
// ERROR_RESOURCE_TYPE_NOT_FOUND, as Windows does for a file without a
// version resource.
#pragma once

#include "compat/posix/types.h"

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))

DWORD GetFileVersionInfoSizeW(LPCWSTR pwszFileName, DWORD* pdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR pwszFileName, DWORD dwHandle, DWORD dwLen, LPVOID pData);
// Only the root block L"\\" is offered: *ppBuffer points at the
// VS_FIXEDFILEINFO inside pBlock.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR pwszSubBlock, LPVOID* ppBuffer, UINT* puLen);
