// The one door to the platform. Module code includes this header and never a
// system header of either platform: on Windows it brings in the system's own
// headers, elsewhere our POSIX layer that offers the same subset of Win32.
//
// The files that may include a system header (the C and C++ standard headers
// aside), and why:
//   - this header, for the module's Windows build;
//   - compat/posix/*.cpp, the POSIX layer itself, and compat/seams_win32.cpp,
//     the test seams that hook a Windows program's imports: the platform side
//     of this door;
//   - <Unit>_posix.cpp and <Unit>_win32.cpp beside a neutral <Unit>.h, which
//     only their folder's CMakeLists.txt chooses between: the few units that
//     need a call outside the Win32 subset (the trust check's ACLs and
//     signatures, a socket, a signal, the loader's view of its own module).
//     A _posix unit of the module reaches POSIX through the layer's own
//     headers (compat/posix/trust.h), not the system's;
//   - standins/tavrovexac/NatsTransport.cpp, the Linux-only NATS transport
//     over the distribution's NATS client library;
//   - programs outside the module (tests, bench, fuzz, examples), which drive
//     it as a host would, with the system's own calls.
// No other header of the module includes a system header, so no unit picks
// one up by way of another.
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
#include "compat/posix/memory.h"
#include "compat/posix/path.h"
#include "compat/posix/registry.h"
#include "compat/posix/sync.h"
#include "compat/posix/text.h"
#include "compat/posix/thread.h"
#include "compat/posix/types.h"
#include "compat/posix/version.h"
#endif
