// Start and stop of the product's logging library tracekit.dll, which lies
// next to the host executable, and the process-wide logging object.
//
// InitializeLog(): called first in every InitializeDll. The first call that
//   succeeds loads the library (trust check and hardened load, as for the
//   bus client library), creates the logging object, sends it its ten
//   settings, opens it on "<application data>\Tavro\tavroscan" and publishes
//   it in g_pLogger with g_lLogRef at 1; later calls while it runs only
//   count. Returns true when the log runs after the call. A start that fails
//   leaves nothing behind: no object, the library released, the count at 0.
//   A failed setting prints its "Set ... failed" message and the start goes on.
// UninitializeLog(): called last in every UninitializeDll. Takes one count
//   away; the stop that reaches 0 empties g_pLogger, waits for every
//   TraceLog still writing to the object, calls Uninit and Release and
//   releases the library. Returns false only when that Uninit failed; true
//   (and nothing changes) while the log is off.
//
// Both also start and stop (counted) the writer thread that takes the log's
// lines to standard output (diag/LogQueue.h): each InitializeLog counts one
// start, each UninitializeLog one stop, whether the library runs or not.
//
// Both may be called from any thread; starts and stops are serialised by one
// lock, so overlapping first starts load the library once.
#pragma once

#include <atomic>

#include "compat/win32.h"
#include "diag/LogWriter.h"
#include "diag/TraceLogger.h"
#include "loader/GenDllWrapper.h"
#include "loader/LoadPolicy.h"
#include "loader/TrustCheck.h"

typedef GenLib::TGenDllWrapper<GenLib::CTrustCheck, GenLib::CSafeLoad> CLogDllWrapper;

// The library holding the object; touched only under the start/stop lock.
extern CLogDllWrapper* g_pLogDllWrapper;
// Starts not yet matched by stops; changed only by interlocked calls.
extern volatile LONG g_lLogRef;

bool InitializeLog();
bool UninitializeLog();
