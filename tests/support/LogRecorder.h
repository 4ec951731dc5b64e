// Records every line the module's log call hands to the logging object,
// with its level, by standing in as that object (g_pLogger) for its
// lifetime. Lines keep the layout of standard output without the trailing
// line break, with thread ids masked ("[TID:*]").
//
// Use it only while the real logging library is not running; the previous
// g_pLogger value is put back on destruction. Lines may be written from any
// thread; read them after those threads have finished what the test waits for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vexa_test {

struct CLogLine {
  long lLevel;
  std::string strFunction;
  std::string strText;
  bool operator==(const CLogLine& other) const {
    return lLevel == other.lLevel && strText == other.strText;
  }
};

class CLogRecorder {
 public:
  CLogRecorder();
  ~CLogRecorder();
  CLogRecorder(const CLogRecorder&) = delete;
  CLogRecorder& operator=(const CLogRecorder&) = delete;

  std::vector<CLogLine> Lines() const;
  // The lines whose level is not 0 (failures and warnings).
  std::vector<CLogLine> Failures() const;
  void Clear();

  // Called by the recording object.
  void Add(long lLevel, const char* pszFunction, const char* pszText);

 private:
  class CRecordingLogger;
  CRecordingLogger* m_pLogger;
  void* m_pPrevious;
  mutable std::mutex m_mutex;
  std::vector<CLogLine> m_vecLines;
};

}  // namespace vexa_test
