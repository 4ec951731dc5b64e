#include "genlib/Base64.h"

#include <mbedtls/base64.h>

#include <climits>
#include <new>
#include <stdexcept>

#include "genlib/TextConv.h"

namespace GenLib {

static_assert(kBase64BufferTooSmall == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL, "codec code");
static_assert(kBase64InvalidCharacter == MBEDTLS_ERR_BASE64_INVALID_CHARACTER, "codec code");

namespace {

// Source bytes encoded per codec call: a multiple of 3, so that only the
// last piece carries padding and the pieces join into the one text.
constexpr size_t kEncodePiece = 3 * 1024;

// The codec's decode with the sizes of this interface; no argument checks.
int32_t Decode(const unsigned char* pText, size_t cchText, BYTE** ppDst, DWORD* pdwLen) {
  size_t cbOut = 0;
  const int nRet =
      mbedtls_base64_decode(*ppDst, *ppDst == nullptr ? 0 : *pdwLen, &cbOut, pText, cchText);
  if (nRet == 0 || nRet == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) {
    // The decoded size is at most three quarters of the text; a text beyond
    // what 32 bits count reports the largest size, which no buffer meets.
    *pdwLen = cbOut > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(cbOut);
  }
  return nRet;
}

// The encoder behind both Base64EncodeW, for either kind of wide string.
template <class TWText>
int32_t EncodeInto(const BYTE* pSrc, DWORD dwLen, TWText& wstrOut) {
  if (pSrc == nullptr || dwLen == 0) return kBase64Fail;

  // 4 characters for every 3 bytes or part of them; the text must fit the
  // 32-bit sizes of the bus interface.
  const uint64_t ullText = 4 * ((static_cast<uint64_t>(dwLen) + 2) / 3);
  if (ullText > static_cast<uint64_t>(INT_MAX)) return kBase64Fail;
  const size_t cchText = static_cast<size_t>(ullText);

  TWText wstrText;
  try {
    wstrText.resize(cchText);
  } catch (const std::bad_alloc&) {
    return kBase64Fail;
  } catch (const std::length_error&) {
    return kBase64Fail;
  }
  // Each piece is encoded into a small buffer and widened into its place
  // (the Base64 alphabet is ASCII, so widening is the text conversion).
  unsigned char abPiece[kEncodePiece / 3 * 4 + 1];
  size_t cchDone = 0;
  for (size_t cbDone = 0; cbDone < dwLen;) {
    const size_t cbPiece =
        dwLen - cbDone < kEncodePiece ? static_cast<size_t>(dwLen) - cbDone : kEncodePiece;
    size_t cchPiece = 0;
    if (mbedtls_base64_encode(abPiece, sizeof(abPiece), &cchPiece, pSrc + cbDone, cbPiece) != 0 ||
        cchPiece > cchText - cchDone) {
      return kBase64Fail;
    }
    for (size_t i = 0; i < cchPiece; ++i) wstrText[cchDone + i] = static_cast<WCHAR>(abPiece[i]);
    cchDone += cchPiece;
    cbDone += cbPiece;
  }
  if (cchDone != cchText) return kBase64Fail;
  wstrOut.swap(wstrText);
  return 0;
}

}  // namespace

int32_t Base64EncodeW(const BYTE* pSrc, DWORD dwLen, std::wstring& wstrOut) {
  return EncodeInto(pSrc, dwLen, wstrOut);
}

int32_t Base64EncodeW(const BYTE* pSrc, DWORD dwLen, TTransitWText& wstrOut) {
  return EncodeInto(pSrc, dwLen, wstrOut);
}

int32_t Base64DecodeBytes(const char* pszText, size_t cchText, BYTE** ppDst, DWORD* pdwLen) {
  if (pszText == nullptr || cchText == 0 || ppDst == nullptr || pdwLen == nullptr)
    return kBase64Fail;
  return Decode(reinterpret_cast<const unsigned char*>(pszText), cchText, ppDst, pdwLen);
}

int32_t Base64DecodeW(const std::wstring& wstrText, BYTE** ppDst, DWORD* pdwLen) {
  if (wstrText.empty() || ppDst == nullptr || pdwLen == nullptr) return kBase64Fail;

  std::string strText;
  if (!WideToAnsi(wstrText, strText)) return kBase64Fail;
  return Decode(reinterpret_cast<const unsigned char*>(strText.data()), strText.size(), ppDst,
                pdwLen);
}

void Base64BytesFromWide(const WCHAR* pwszText, size_t cch, char* pszOut) {
  for (size_t i = 0; i < cch; ++i) {
    const WCHAR wc = pwszText[i];
    pszOut[i] = static_cast<unsigned>(wc) < 0x80u ? static_cast<char>(wc) : static_cast<char>(0xFF);
  }
}

}  // namespace GenLib
