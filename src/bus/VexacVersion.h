// The file-version rule of the bus client library. Pure; any thread.
#pragma once

#include "compat/win32.h"

// True when a library of this file version has HealthCheck: 1.0.0.1003 or
// later. dwVersionMS holds major:minor, dwVersionLS build:revision.
bool IsHealthCheckVersion(DWORD dwVersionMS, DWORD dwVersionLS);
