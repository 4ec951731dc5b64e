// Conversions between the ANSI code page and wide text. On POSIX the ANSI
// code page is UTF-8; both calls behave as Windows' do for UTF-8.
#pragma once

#include "compat/posix/types.h"

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// cbMultiByte -1: the source is zero-terminated and the terminator counts.
// cchWideChar 0: returns the size needed. Invalid bytes become U+FFFD unless
// MB_ERR_INVALID_CHARS asks for ERROR_NO_UNICODE_TRANSLATION.
int MultiByteToWideChar(UINT uCodePage, DWORD dwFlags, LPCSTR pszSrc, int cbMultiByte,
                        LPWSTR pwszDst, int cchWideChar);
// pszDefaultChar and pbUsedDefault must be null for UTF-8 (as on Windows).
// Surrogate values and values past U+10FFFF become U+FFFD unless
// WC_ERR_INVALID_CHARS asks for ERROR_NO_UNICODE_TRANSLATION.
// Both calls: a zero source length or a bad buffer gives
// ERROR_INVALID_PARAMETER, a short output buffer ERROR_INSUFFICIENT_BUFFER,
// other flags ERROR_INVALID_FLAGS; the result is 0 on every failure.
int WideCharToMultiByte(UINT uCodePage, DWORD dwFlags, LPCWSTR pwszSrc, int cchWideChar,
                        LPSTR pszDst, int cbMultiByte, LPCSTR pszDefaultChar, BOOL* pbUsedDefault);

// Case-insensitive comparison for the letters A to Z, as lstrcmpiW does for them.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrlenW(LPCWSTR s);
