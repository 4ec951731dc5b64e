// The log call's rows of vexa_bench_floor: TraceLog with typical module
// lines, standard output on /dev/null and on a file, the log's writer
// thread running as it does while the module runs.
//   - wall time per line of one thread, a mix of three lines, 1, 4 and 8
//     threads at once, and by kind of line;
//   - the cost on the calling thread (each call clocked): p50 and p99 of a
//     trace line with 1, 4 and 8 threads, every thread logging back to back
//     while the others do;
//   - lines per second the writer takes to standard output;
//   - with the stand-in logging library running (as vexahost runs it): the
//     same calling-thread cost, and the library's own Write alone.
// Figures go to fig as "key value" lines when it is not null.
#pragma once

#include <stdio.h>

namespace vexa_bench {

void SectionLog(FILE* out, FILE* fig, bool bQuick);

}  // namespace vexa_bench
