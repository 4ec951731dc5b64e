// GUID text for log lines and the check that a GUID was ever set.
// Reentrant; any thread.
#pragma once

#include <string>

#include "compat/win32.h"

namespace GenLib {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper case) from
// the system's GUID text routine. False, with wstrOut unchanged, when the
// formatting fails or gives no text.
bool GuidToString(const GUID& guid, std::wstring& wstrOut);

// True unless the GUID cannot be formatted or is the all-zero GUID.
bool IsValidGuid(const GUID& guid);

}  // namespace GenLib
