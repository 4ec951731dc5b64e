// Fuzzes the POSIX layer's parser of .reg text (compat/posix/registry_file.h)
// with arbitrary bytes, and the same bytes behind the header line, so that the
// body parser is reached by most inputs. A parsed registry holds folded key
// paths (no upper-case ASCII letter, no empty component) that it reports as
// existing; a refused one leaves the output as it was.
#include <stdlib.h>

#include <string>

#include "FuzzSupport.h"
#include "compat/posix/registry_file.h"
#include "compat/win32.h"

namespace {

void Check(const std::string& strText) {
  CompatRegistry reg;
  reg.mapKeys[L"sentinel"];  // must survive a refusal
  LONG lRet = CompatParseRegistryText(strText, &reg);
  if (lRet != ERROR_SUCCESS) {
    if (reg.mapKeys.size() != 1 || reg.mapKeys.count(L"sentinel") != 1) abort();
    return;
  }
  for (const auto& key : reg.mapKeys) {
    for (wchar_t wc : key.first)
      if (wc >= L'A' && wc <= L'Z') abort();
    if (!key.first.empty() && !CompatRegKeyExists(reg, key.first)) abort();
    for (const auto& value : key.second)
      for (wchar_t wc : value.first)
        if (wc >= L'A' && wc <= L'Z') abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb > 1u << 16) return 0;
  std::string strText(reinterpret_cast<const char*>(pData), cb);
  Check(strText);
  Check("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fuzz]\r\n" +
        strText);
  return 0;
}
