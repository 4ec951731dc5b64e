// Payload bytes <-> Base64 text, over the mbed TLS codec (standard alphabet
// with '=' padding, no line breaks). The bus carries the text as wide
// characters; inside the module a delivered text is kept as one byte per
// character (Base64BytesFromWide), a quarter of its wide size on POSIX.
// Reentrant; any thread. Nothing here logs: callers log the results.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "compat/win32.h"
#include "genlib/TransitMemory.h"

namespace GenLib {

// Results besides 0 (success).
constexpr int32_t kBase64Fail = static_cast<int32_t>(0x80004005);
// The codec's own codes, passed on unchanged by the decoders.
constexpr int32_t kBase64BufferTooSmall = -0x2A;    // 0xFFFFFFD6
constexpr int32_t kBase64InvalidCharacter = -0x2C;  // 0xFFFFFFD4

// Encodes dwLen bytes at pSrc. 0 on success (wstrOut replaced by the text,
// 4 * ceil(dwLen / 3) characters); kBase64Fail on any failure (empty source,
// a text too long for 32-bit sizes, no memory), wstrOut then unchanged.
// The text is written straight into its final string: besides it, only a
// small fixed buffer is used.
int32_t Base64EncodeW(const BYTE* pSrc, DWORD dwLen, std::wstring& wstrOut);
// The same into a string of transit memory (the text of an outgoing message).
int32_t Base64EncodeW(const BYTE* pSrc, DWORD dwLen, TTransitWText& wstrOut);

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

// The same over cchText bytes of text at pszText, one byte per character
// (as Base64BytesFromWide makes them): the same results, except that there
// is no conversion to fail; kBase64Fail for an empty text or a null pointer.
int32_t Base64DecodeBytes(const char* pszText, size_t cchText, BYTE** ppDst, DWORD* pdwLen);

// Writes cch wide characters of pwszText as cch bytes at pszOut: a character
// below 0x80 as itself, every other as 0xFF, a byte no Base64 text holds.
// Decoding the bytes gives what Base64DecodeW gives for the wide text: the
// characters of Base64 are all below 0x80, and any other character makes
// either decode refuse the text as invalid (0xFF does for the bytes).
void Base64BytesFromWide(const WCHAR* pwszText, size_t cch, char* pszOut);

}  // namespace GenLib
