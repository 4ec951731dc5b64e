// The queue between the threads that log and standard output.
//
// While the module runs (StartLogWriter ... StopLogWriter, counted), a
// finished line is copied into one process-wide ring of bytes and one
// writer thread writes the ring out in large pieces, so that a thread that
// logs neither waits for the stream's lock nor makes a system call:
//   - A line takes its place in the ring with one atomic add on the ring's
//     end position, then is copied in without any lock. The writer writes
//     the lines in the order of their places: one total order, consistent
//     with each thread's order and with happens-before between threads (a
//     line logged after a line of another thread that it waited for has the
//     later place).
//   - Memory is bounded: the ring holds kLogRingBytes, the writer's staging
//     buffer 256 KiB. A caller that finds no room writes lines out itself
//     until there is room (standard output on a pipe nobody reads makes
//     callers wait in that write, as they waited in fwrite before). A line
//     longer than kLogInlineBytes is not copied: it is written out from its
//     caller's buffer, with every line before it, before the call returns.
//   - bWriteOut (failure lines): the calling thread writes the line and
//     every line before it to standard output before the call returns.
//   - The last StopLogWriter writes out every line and ends the thread; at
//     process exit or unload with the writer still running, the same
//     happens.
// While the writer is off, a line is written straight to standard output on
// the calling thread, as the writer would write it.
#pragma once

#include <stddef.h>

namespace vexa_diag {

constexpr size_t kLogRingBytes = size_t{2} << 20;
constexpr size_t kLogInlineBytes = kLogRingBytes / 8;

// Counted start and stop of the writer thread; any thread, any time. A stop
// without a start does nothing.
void StartLogWriter();
void StopLogWriter();

// One finished line in UTF-8, line break included. Safe from any thread.
void PostStdoutLine(const char* psz, size_t cb, bool bWriteOut);

}  // namespace vexa_diag
