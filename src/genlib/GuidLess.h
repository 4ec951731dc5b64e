// CGuidLess: the order of maps keyed by GUID. The 16 bytes of a GUID as they
// lie in memory, compared as unsigned bytes from the first to the last (a
// plain byte-wise memory comparison); equal keys are equal in all 16 bytes.
#pragma once

#include <cstring>

#include "compat/win32.h"

struct CGuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};
