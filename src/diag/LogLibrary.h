// Start and stop of the product's logging library (reference counted).
// InitializeLog: true when the log runs after the call. UninitializeLog: true
// unless the last stop failed. Both run on host threads.
#pragma once

bool InitializeLog();
bool UninitializeLog();
