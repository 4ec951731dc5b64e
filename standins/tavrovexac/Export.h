// Marks a function as exported from the stand-in, undecorated. Everything
// else in the library stays hidden.
#pragma once

#ifdef _WIN32
#define VEXAC_EXPORT extern "C" __declspec(dllexport)
#else
#define VEXAC_EXPORT extern "C" __attribute__((visibility("default")))
#endif
