// Internal to the platform layer: UTF-8 <-> UTF-32 conversion shared by the
// text calls, the path calls and library loading. No exceptions leave these
// functions; allocation failure and (in strict mode) invalid input give false.
#pragma once

#include <string>

#include "compat/posix/types.h"

namespace compat {

// Replacement for invalid input in lenient mode.
constexpr uint32_t kReplacementChar = 0xFFFD;

// Decodes cbSrc bytes of UTF-8. Invalid sequences (maximal subparts) become
// U+FFFD, or make the call fail when bStrict. Writes at most cchDst units
// when pwszDst is not null. Returns the number of units the whole text
// needs; *pbInvalid tells whether invalid input was met.
size_t DecodeUtf8(const char* pSrc, size_t cbSrc, WCHAR* pwszDst, size_t cchDst, bool* pbInvalid);

// Encodes cchSrc wide units (UTF-32). Surrogates and values past U+10FFFF
// become U+FFFD. Same output rules as DecodeUtf8; returns bytes needed.
size_t EncodeUtf8(const WCHAR* pwszSrc, size_t cchSrc, char* pDst, size_t cbDst, bool* pbInvalid);

// Whole-string forms; false on invalid input (when bStrict) or no memory.
bool WideToUtf8(const WCHAR* pwsz, size_t cch, bool bStrict, std::string* pstrOut);
bool Utf8ToWide(const char* psz, size_t cb, bool bStrict, std::wstring* pwstrOut);

}  // namespace compat
