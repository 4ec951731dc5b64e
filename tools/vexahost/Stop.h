// Asking a running command to stop. SIGINT and SIGTERM (Ctrl+C and Ctrl+Break
// on Windows) record the request; every wait of the commands ends at once
// when it is set, so the command stops its endpoints and the module the
// ordinary way, the module's output is flushed and the summary printed.
// A second signal while stopping ends the process at once.
#pragma once

#include <chrono>

// Watches for the stop signals from now on. Call it before any other thread
// starts: on POSIX the signals are blocked in every thread and taken by one
// watcher thread (sigwait), so no work runs in a signal handler.
bool WatchStopSignals();
// Ends the watching; signals after it are not taken.
void UnwatchStopSignals();

// 0 while no stop was asked for, else the number of the signal that asked.
int StopSignal();
// "SIGINT", "SIGTERM", or "signal N".
const char* StopSignalName();
// Records the request and wakes every SleepUntil (the watchers call it).
void RequestStop(int nSignal);
// Sleeps until tp or until a stop is asked for; false in the second case.
bool SleepUntil(std::chrono::steady_clock::time_point tp);
