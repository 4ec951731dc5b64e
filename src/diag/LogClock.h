// The platform's part of the log queue's per-thread lanes (diag/LogQueue.cpp):
// the time stamp that orders lines of different threads, and whether a
// thread has ended.
#pragma once

#include <stdint.h>

#include "compat/win32.h"

namespace vexa_diag {

// A monotonic time in the platform's units, the same on every core and
// consistent with happens-before: the reading is made after every memory
// access of the thread before the call, so a reading made after a store of
// another thread was seen is not smaller than that thread's readings made
// before the store. Where the unit is coarse (LogClockIsCoarse), two
// readings on either side of a fast hand-off may be equal.
uint64_t LogClockNow();

// As LogClockNow, and made before every memory access after the call too.
uint64_t LogClockNowFenced();

// True when two readings less than the clock's step apart can be equal,
// so that a line has to wait for the clock to move on before its call
// returns (Windows: QueryPerformanceCounter counts in 100 ns steps).
bool LogClockIsCoarse();

// True once the thread with this id (GetCurrentThreadId) has ended. A
// thread that ended and whose id was taken again counts as running.
bool LogThreadHasEnded(DWORD dwThreadId);

}  // namespace vexa_diag
