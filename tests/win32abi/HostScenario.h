// What the scenario needs from the host program it runs in.
#pragma once

#include "vexaep/vexaep.h"

// What a throwing subscriber counts.
struct SThrowStats {
  volatile long nThrown;           // deliveries it threw out of
  volatile long nDelivered;        // deliveries it took without throwing
  volatile long nUnwound;          // its local guard's destructor ran (both ways out)
  volatile long nThrownDestroyed;  // the thrown object's destructor ran
};

// A subscriber that throws out of the delivery of "throw" and counts the
// others, or null where the host's compiler does not build one.
ISubscribeCallback* NewThrowingSubscriber(SThrowStats* pStats);

// The scenario: returns the process's exit code, 0 when every check passed.
int RunHostScenario();
