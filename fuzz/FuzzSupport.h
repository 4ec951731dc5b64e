// Shared by the fuzz targets: the module's log lines go to /dev/null (a
// fuzzer runs millions of inputs; libFuzzer reports on standard error), and
// the input is cut into the pieces a target needs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace vexa_fuzz {

inline void SilenceStdout() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

// Reads the input front to back; missing bytes read as 0.
class CInput {
 public:
  CInput(const uint8_t* pData, size_t cb) : m_p(pData), m_cb(cb) {}
  uint8_t Byte() {
    if (m_cb == 0) return 0;
    --m_cb;
    return *m_p++;
  }
  void Bytes(void* pOut, size_t cb) {
    for (size_t i = 0; i < cb; ++i) static_cast<uint8_t*>(pOut)[i] = Byte();
  }
  const uint8_t* Rest() const { return m_p; }
  size_t RestSize() const { return m_cb; }

 private:
  const uint8_t* m_p;
  size_t m_cb;
};

// The rest of the input as wide characters, 4 bytes each (values beyond
// Unicode included), up to the first zero character.
inline std::wstring WideText(const uint8_t* pData, size_t cb) {
  std::wstring wstr;
  for (size_t i = 0; i + 4 <= cb; i += 4) {
    uint32_t u = 0;
    memcpy(&u, pData + i, 4);
    if (u == 0) break;
    wstr.push_back(static_cast<wchar_t>(u));
  }
  return wstr;
}

}  // namespace vexa_fuzz
