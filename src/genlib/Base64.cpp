#include "genlib/Base64.h"

#include <mbedtls/base64.h>

#include <climits>
#include <new>

#include "genlib/TextConv.h"

namespace GenLib {

static_assert(kBase64BufferTooSmall == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL, "codec code");
static_assert(kBase64InvalidCharacter == MBEDTLS_ERR_BASE64_INVALID_CHARACTER, "codec code");

int32_t Base64EncodeW(const BYTE* pSrc, DWORD dwLen, std::wstring& wstrOut) {
  if (pSrc == nullptr || dwLen == 0) return kBase64Fail;

  // Size query: the codec reports the text length plus its terminating zero.
  size_t cbNeeded = 0;
  if (mbedtls_base64_encode(nullptr, 0, &cbNeeded, pSrc, dwLen) !=
      MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) {
    return kBase64Fail;
  }
  // The text must fit the 32-bit sizes of the text conversion.
  if (cbNeeded < 2 || cbNeeded - 1 > static_cast<size_t>(INT_MAX)) return kBase64Fail;

  unsigned char* pText = new (std::nothrow) unsigned char[cbNeeded]();
  if (pText == nullptr) return kBase64Fail;

  int32_t nRet = kBase64Fail;
  size_t cchText = 0;
  if (mbedtls_base64_encode(pText, cbNeeded, &cchText, pSrc, dwLen) == 0) {
    std::string strText;
    try {
      strText.assign(reinterpret_cast<const char*>(pText), cchText);
      if (AnsiToWide(strText, wstrOut)) nRet = 0;
    } catch (...) {
      nRet = kBase64Fail;
    }
  }
  delete[] pText;
  return nRet;
}

int32_t Base64DecodeW(const std::wstring& wstrText, BYTE** ppDst, DWORD* pdwLen) {
  if (wstrText.empty() || ppDst == nullptr || pdwLen == nullptr) return kBase64Fail;

  std::string strText;
  if (!WideToAnsi(wstrText, strText)) return kBase64Fail;

  size_t cbOut = 0;
  const int nRet =
      mbedtls_base64_decode(*ppDst, *ppDst == nullptr ? 0 : *pdwLen, &cbOut,
                            reinterpret_cast<const unsigned char*>(strText.data()), strText.size());
  if (nRet == 0 || nRet == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) {
    // Decoded sizes are at most three quarters of a text that fits an int.
    *pdwLen = static_cast<DWORD>(cbOut);
  }
  return nRet;
}

}  // namespace GenLib
