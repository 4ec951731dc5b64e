// Payload bytes <-> Base64 text in wide strings, over the mbed TLS codec
// (standard alphabet with '=' padding, no line breaks). Reentrant; any thread.
// Nothing here logs: callers log the results.
#pragma once

#include <stdint.h>

#include <string>

#include "compat/win32.h"

namespace GenLib {

// Results besides 0 (success).
constexpr int32_t kBase64Fail = static_cast<int32_t>(0x80004005);
// The codec's own codes, passed on unchanged by Base64DecodeW.
constexpr int32_t kBase64BufferTooSmall = -0x2A;    // 0xFFFFFFD6
constexpr int32_t kBase64InvalidCharacter = -0x2C;  // 0xFFFFFFD4

// Encodes dwLen bytes at pSrc. 0 on success (wstrOut replaced by the text,
// 4 * ceil(dwLen / 3) characters); kBase64Fail on any failure (empty source,
// a text too long for 32-bit sizes, no memory), wstrOut then unchanged.
int32_t Base64EncodeW(const BYTE* pSrc, DWORD dwLen, std::wstring& wstrOut);

// Decodes wstrText into the caller's buffer *ppDst (read, never written; may
// be null) of capacity *pdwLen. Never allocates. Results:
//   0                        *pdwLen = bytes written (0 for text without
//                            any Base64 character);
//   kBase64BufferTooSmall    *ppDst null or short: *pdwLen = size required,
//                            nothing written;
//   kBase64InvalidCharacter  not acceptable text: *pdwLen unchanged, nothing written;
//   kBase64Fail              empty text, null ppDst or pdwLen, or a failed
//                            conversion: nothing touched.
// Use it twice: size query with a null destination and length 0, then the
// decode; take the byte count from the second call (a trailing incomplete
// group makes the first call's size larger than what is written).
int32_t Base64DecodeW(const std::wstring& wstrText, BYTE** ppDst, DWORD* pdwLen);

}  // namespace GenLib
