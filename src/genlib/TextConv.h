// Conversions between narrow text in the system's ANSI code page (UTF-8 on
// POSIX) and wide text. Reentrant; any thread.
//
// Both return true on success and assign the whole output; on failure the
// output is left as it was. An empty input empties the output and succeeds.
// The conversion stops at the first zero character, so text with an embedded
// zero is cut there. Sizes beyond what the system conversion takes (int) fail.
#pragma once

#include <string>

namespace GenLib {

bool AnsiToWide(const std::string& strAnsi, std::wstring& wstrOut);
bool WideToAnsi(const std::wstring& wstrWide, std::string& strOut);

}  // namespace GenLib
