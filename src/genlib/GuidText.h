// GUID text for log lines, GUID equality and the check that a GUID was ever
// set.
// Reentrant; any thread.
#pragma once

#include <cstring>
#include <string>

#include "compat/win32.h"

namespace GenLib {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper case) from
// the system's GUID text routine. False, with wstrOut unchanged, when the
// formatting fails or gives no text.
bool GuidToString(const GUID& guid, std::wstring& wstrOut);

// The same text for log lines; empty when it cannot be made.
std::wstring GuidText(const GUID& guid);

// True when the 16 bytes of both GUIDs are equal.
inline bool IsSameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// True unless the GUID cannot be formatted or is the all-zero GUID.
bool IsValidGuid(const GUID& guid);

}  // namespace GenLib
