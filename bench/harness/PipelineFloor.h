// The throughput floor of the module's thread structure: what publishing
// threads back to back reach through the same threads, queues and waits as a
// publication crosses in the module, with none of the module's work (no
// frame, no Base64, no log line, no bus library). Each publisher blocks on a
// completion event per publication; one worker takes the records from the
// same queue type as the proxy and signals each requester; a delivery thread
// (mutex and condition variable, woken only while it sleeps, as the
// stand-in bus), a transfer thread (the dispatcher's queue with its
// semaphores) and one dispatcher worker (a list and an event set only when
// the worker had nothing) carry each message to a counting subscriber.
//
// What this reaches on a machine bounds what the module can reach there:
// the module adds its work to every one of these steps.
#pragma once

#include <stddef.h>

namespace vexa_bench {

struct PipelineFloorResult {
  double dDeliveredPerSec = 0;
  double dCpuUsPerMsg = 0;  // whole process, getrusage
  double dVcswPerMsg = 0;
  size_t nLost = 0;  // messages published but not delivered in order
};

// nPublishers threads publish nPerPublisher messages each, back to back.
// bSpin: each publisher waits for its record a moment without sleeping
// before it blocks, as the proxy's requesters now do; without it, it
// blocks at once (the floor as it was first measured).
PipelineFloorResult RunPipelineFloor(size_t nPublishers, size_t nPerPublisher, bool bSpin);

}  // namespace vexa_bench
