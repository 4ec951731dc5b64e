// A small library whose only purpose is to carry a file version.
extern "C" __attribute__((visibility("default"))) int GenlibVersionedAnswer() { return 42; }
