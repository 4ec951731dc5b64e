// Where the product is installed: the registry's App Paths value of
// tavromain.exe, and paths below that folder. Reentrant; any thread.
#pragma once

#include <string>

#include "compat/win32.h"

// The install folder from the registry: true and the folder (cut at its first
// zero, longer than 3 characters) when the value exists and is a REG_SZ;
// false with wsFolder unchanged otherwise.
bool GetInstallPath(std::wstring& wsFolder);

// Install folder joined with wsSubFolder by exactly one separator when both
// sides bring one or neither does; the mixed cases are joined as they are.
// false with wsPath unchanged when wsSubFolder is empty or no folder is found.
bool GetModulePath(const std::wstring& wsSubFolder, std::wstring& wsPath);
