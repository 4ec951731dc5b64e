// The one door to the platform. Module code includes this header and never a
// system header of either platform: on Windows it brings in the system's own
// headers, elsewhere our POSIX layer that offers the same subset of Win32.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h first: the other system headers build on its types.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <process.h>
#include <shlobj.h>
#include <shlwapi.h>
// clang-format on
#else
#include "compat/posix/com.h"
#include "compat/posix/errors.h"
#include "compat/posix/library.h"
#include "compat/posix/path.h"
#include "compat/posix/registry.h"
#include "compat/posix/sync.h"
#include "compat/posix/text.h"
#include "compat/posix/thread.h"
#include "compat/posix/types.h"
#include "compat/posix/version.h"
#endif
