// Marks the module's four exports; everything else stays hidden.
#pragma once

#if defined(_WIN32)
#define VEXAEP_EXPORT  // exported by name through the module's .def file
#elif defined(__GNUC__)
#define VEXAEP_EXPORT __attribute__((visibility("default")))
#else
#define VEXAEP_EXPORT
#endif
