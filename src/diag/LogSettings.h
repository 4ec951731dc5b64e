// The fixed settings the module gives the logging object, and the names it
// derives from the host executable's path.
//
// ApplyLogSettings(pLogger): sends the ten settings through SetProperty in
//   their fixed order. Each that fails (negative result, or a text value
//   that cannot be allocated) prints its "Set <name> failed" line to
//   standard output as narrow text; the others are still sent. The caller
//   owns pLogger; it is not called from any other thread meanwhile.
// PickLogBaseName(path, cchRead, dwLastError): the base-name setting. The
//   text after the last separator of a path read that returned cchRead > 0
//   characters with last error 0 right after it; "tavroscan.exe" otherwise,
//   and also when the path has no separator or ends with one. The result
//   points into pwszPath or to the default text.
// PickLogName(path, cchRead): the log name given to Init. The file-name
//   part of a path read that returned cchRead > 0; "vexaep" otherwise.
#pragma once

#include "compat/win32.h"
#include "diag/TraceLogger.h"

namespace vexa_diag {

constexpr WCHAR kDefaultLogBaseName[] = L"tavroscan.exe";
constexpr WCHAR kDefaultLogName[] = L"vexaep";

LPCWSTR PickLogBaseName(LPCWSTR pwszPath, DWORD cchRead, DWORD dwLastError);
LPCWSTR PickLogName(LPCWSTR pwszPath, DWORD cchRead);

void ApplyLogSettings(ITraceLogger* pLogger);

}  // namespace vexa_diag
