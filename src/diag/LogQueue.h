// The queue between the threads that log and standard output.
//
// While the module runs (StartLogWriter ... StopLogWriter, counted), a
// finished line is copied into a lane of the calling thread's own and one
// writer thread writes the lanes out in large pieces, so that a thread that
// logs neither waits for the stream's lock, nor makes a system call, nor
// writes memory another thread writes:
//   - A thread takes a lane from a fixed pool on its first line and keeps
//     it; the writer gives it back to the pool once the thread has ended and
//     its lines are out (no handler runs at the thread's end). Threads that
//     find every lane taken share one more lane, in turns. A line is
//     announced in the lane, stamped with the log's clock read after that
//     (diag/LogClock.h), copied in, and made visible with a plain store of
//     the lane's end: the line's one locked step (the announcement) and its
//     stores are on cache lines that only its thread writes.
//   - Order: the writer merges the lanes by the lines' times. A pass reads
//     the clock first, then each lane's announcement and end once, and
//     takes only lines older than both that reading and the time every
//     announced line's thread stamped its line before (a line not yet
//     announced gets a time no earlier than the pass's reading, an
//     announced one no earlier than its thread's line before): one total
//     order, consistent with each thread's order and with happens-before
//     between threads (a line logged after a line of another thread that
//     it waited for was stamped later; where the clock's steps are coarse,
//     a call returns only once the clock has moved past its line's time).
//   - Memory is bounded: kLogLanes lanes of kLogLaneBytes, the shared lane
//     of kLogSharedLaneBytes and the writer's staging buffer of
//     kLogStagingBytes, kLogQueueBytes (4.5 MiB) in all, static. A thread
//     whose lane is full waits for the writer, then writes lines out
//     itself (standard output on a pipe nobody reads makes callers wait,
//     as they waited in fwrite before). A line longer than a quarter of
//     its lane is not copied: it is written out from its caller's buffer,
//     with every line before it, before the call returns.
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

constexpr size_t kLogLanes = 32;
constexpr size_t kLogLaneBytes = 128 * 1024;
constexpr size_t kLogSharedLaneBytes = 256 * 1024;
constexpr size_t kLogStagingBytes = 256 * 1024;
constexpr size_t kLogQueueBytes =
    kLogLanes * kLogLaneBytes + kLogSharedLaneBytes + kLogStagingBytes;

// Counted start and stop of the writer thread; any thread, any time. A stop
// without a start does nothing.
void StartLogWriter();
void StopLogWriter();

// One finished line in UTF-8, line break included. Safe from any thread.
void PostStdoutLine(const char* psz, size_t cb, bool bWriteOut);

}  // namespace vexa_diag
