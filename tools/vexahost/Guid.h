// GUID text for the command line: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// braces optional, hexadecimal digits in either case.
#pragma once

#include <string>

#include "vexaep/vexaep.h"

bool ParseGuid(const std::string& strText, GUID* pGuid);
std::string FormatGuid(const GUID& guid);
