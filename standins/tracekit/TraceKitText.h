// Text helpers of the stand-in: wide text (UTF-16 on Windows, UTF-32
// elsewhere) to UTF-8, and a wide path to the file system's own form.
#pragma once

#include <string>

#include "compat/win32.h"

namespace tracekit {

std::string ToUtf8(LPCWSTR pwsz);
// Backslashes become '/' on POSIX; the empty path is the current folder.
std::string ToNativePath(LPCWSTR pwszPath);
// "tavroscan.exe" -> "tavroscan"; a name without extension stays as it is.
std::string StemOf(const std::string& strName);

}  // namespace tracekit
