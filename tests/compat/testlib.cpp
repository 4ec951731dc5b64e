// A tiny loadable library for the library-loading tests.
extern "C" __attribute__((visibility("default"))) int CompatTestLibAnswer() { return 42; }
