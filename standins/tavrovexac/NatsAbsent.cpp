// Builds without the NATS client (the Windows build): the in-process bus only.
#include "NatsTransport.h"

namespace tavrovexac {

bool NatsChosen() { return false; }

std::unique_ptr<ITransport> CreateNatsTransport(ITransportReceiver*) { return nullptr; }

}  // namespace tavrovexac
