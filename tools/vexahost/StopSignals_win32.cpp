// Windows: Ctrl+C and Ctrl+Break reach a console control handler, which the
// system runs on a thread of its own; it records the first as SIGINT or
// SIGTERM and leaves the second to the default handler, which ends the
// process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <signal.h>
#include <windows.h>

#include "Stop.h"

namespace {
BOOL WINAPI OnConsoleControl(DWORD dwType) {
  if (dwType != CTRL_C_EVENT && dwType != CTRL_BREAK_EVENT) return FALSE;
  if (StopSignal() != 0) return FALSE;
  RequestStop(dwType == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}
}  // namespace

bool WatchStopSignals() { return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE; }

void UnwatchStopSignals() { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }
