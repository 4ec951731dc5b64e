#include "diag/LogLibrary.h"

// Placeholder until the logging library's start and stop are built.
bool InitializeLog() { return false; }
bool UninitializeLog() { return true; }
