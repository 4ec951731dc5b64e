/*
 * Converts between GUID text and the GUID structure. ParseGuid drops braces and dashes, turns
 * digit pairs into bytes in text order and builds the fields from them; FormatGuid writes the
 * braced, uppercase form, which ParseGuid accepts.
 */
#include "Guid.h"

#include <stdio.h>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(const std::string& strText, GUID* pGuid) {
  std::string s = strText;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  for (char c : s)
    if (c != '-') hex += c;
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // Shifting puts the first byte of the text on top whatever the host's byte order: "01020304"
  // becomes 0x01020304.
  pGuid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                 (uint32_t(bytes[2]) << 8) | bytes[3];
  pGuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  pGuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) pGuid->Data4[i] = bytes[8 + i];
  return true;
}

std::string FormatGuid(const GUID& g) {
  // The text has 38 characters, so with its terminator it fits.
  char text[40];
  snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return text;
}
