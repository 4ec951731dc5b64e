// Assigns zero-terminated text to a string without letting an allocation
// failure escape as an exception: false then, and the string keeps its old
// value (std::basic_string::assign gives the strong guarantee).
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace GenLib {

template <class TChar>
bool AssignText(std::basic_string<TChar>& strOut, const TChar* pszText) {
  try {
    strOut.assign(pszText);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace GenLib
