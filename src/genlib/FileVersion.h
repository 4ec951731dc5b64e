// The file version of a library, read from the file's version information.
// Reentrant; any thread.
#pragma once

#include <string>

#include "compat/win32.h"

namespace GenLib {

// On success dwVersionMS = major << 16 | minor and dwVersionLS =
// build << 16 | revision, and true. False, outputs unchanged, when the path
// is empty or the file has no readable version information.
bool GetFileVersion(const std::wstring& wstrPath, DWORD& dwVersionMS, DWORD& dwVersionLS);

}  // namespace GenLib
