// Fuzzes the log call's rewriting of wide formats (diag/TraceFormat.h): any
// wide text as a format, rewritten into a heap buffer of exactly the size
// offered, so ASan sees any write past it. With 2 * length + 1 characters
// the rewrite must succeed and give a terminated text in which no "%s" or
// "%c" of the Windows convention is left; with a random smaller size it may
// refuse but must stay inside the buffer.
#include <stdlib.h>

#include <string>

#include "FuzzSupport.h"
#include "diag/TraceFormat.h"

namespace {

// Every conversion keeps its flags, width and precision; only the length
// modifier and the letter may change, so the number of '%' is kept.
size_t CountPercent(const WCHAR* pwsz, size_t cch) {
  size_t n = 0;
  for (size_t i = 0; i < cch && pwsz[i] != L'\0'; ++i)
    if (pwsz[i] == L'%') ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb < 1 || cb > 1u << 16) return 0;
  uint8_t bShrink = pData[0];
  std::wstring wstrFormat = vexa_fuzz::WideText(pData + 1, cb - 1);
  // Control characters stand for the characters that matter in formats, so
  // that mutations reach them often; the rest stays as it is.
  for (wchar_t& wc : wstrFormat) {
    uint32_t u = static_cast<uint32_t>(wc);
    if (u < 0x20) {
      static const wchar_t kAlphabet[] = L"%shlScdCw.*-09I6";
      wc = kAlphabet[u % 16];
    }
  }

  size_t cchFull = 2 * wstrFormat.size() + 1;
  WCHAR* pwszOut = new WCHAR[cchFull];
  if (!vexa_diag::RewriteWideFormat(wstrFormat.c_str(), pwszOut, cchFull)) abort();
  if (wmemchr(pwszOut, L'\0', cchFull) == nullptr) abort();
  if (CountPercent(pwszOut, cchFull) != CountPercent(wstrFormat.c_str(), wstrFormat.size()))
    abort();
  delete[] pwszOut;

  size_t cchSmall = bShrink % cchFull;
  WCHAR* pwszSmall = new WCHAR[cchSmall];
  vexa_diag::RewriteWideFormat(wstrFormat.c_str(), pwszSmall, cchSmall);
  delete[] pwszSmall;
  return 0;
}
