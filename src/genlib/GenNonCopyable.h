// Root of the support library's classes: not copyable, not assignable, one
// virtual function (the destructor).
#pragma once

namespace GenLib {

class CGenNonCopyable {
 public:
  CGenNonCopyable() = default;
  virtual ~CGenNonCopyable() = default;
  CGenNonCopyable(const CGenNonCopyable&) = delete;
  CGenNonCopyable& operator=(const CGenNonCopyable&) = delete;
};

}  // namespace GenLib
