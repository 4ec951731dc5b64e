// The program around the scenario for a mingw-w64 host. It builds no
// throwing subscriber: its C++ exceptions cannot leave the host's own code.
#include "HostScenario.h"

ISubscribeCallback* NewThrowingSubscriber(SThrowStats*) { return nullptr; }

int main() { return RunHostScenario(); }
