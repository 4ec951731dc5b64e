// Small helpers shared by the bus-library tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "LogRecorder.h"

namespace bus_test {

inline std::wstring Wide(const std::string& str) { return std::wstring(str.begin(), str.end()); }

// The level-0 trace lines of a free function.
inline vexa_test::CLogLine Enter(const std::string& strFn) {
  return {0, strFn, "[TID:*][ORSK_LOG][" + strFn + "][vexaep][" + strFn + "] Enter"};
}
inline vexa_test::CLogLine Leave(const std::string& strFn) {
  return {0, strFn, "[TID:*][ORSK_LOG][" + strFn + "][vexaep][" + strFn + "] Leave"};
}
// A failure line: "[vexaep][<fn>] <text>" at the given level.
inline vexa_test::CLogLine Failure(long lLevel, const std::string& strFn,
                                   const std::string& strText) {
  return {lLevel, strFn, "[TID:*][ORSK_LOG][vexaep][" + strFn + "] " + strText};
}

inline bool WriteFile(const std::string& strPath, const std::string& strBody, mode_t mode) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out << strBody;
  out.close();
  return !out.fail() && chmod(strPath.c_str(), mode) == 0;
}

}  // namespace bus_test

namespace vexa_test {
inline std::ostream& operator<<(std::ostream& os, const CLogLine& line) {
  return os << "{" << line.lLevel << ", \"" << line.strText << "\"}";
}
}  // namespace vexa_test
