// Captures the lines the process writes to standard output (the module
// writes narrow UTF-8 there) between construction and Lines(). File
// descriptor 1 goes to a temporary file meanwhile, so nothing can block.
// "[TID:<digits>]" comes back as "[TID:*]", so lines compare exactly.
// One capture at a time; create and end it on the test's main thread, after
// the threads that log have finished what the test waits for.
#pragma once

#include <string>
#include <vector>

namespace vexa_test {

class CStdoutCapture {
 public:
  CStdoutCapture();
  ~CStdoutCapture();
  CStdoutCapture(const CStdoutCapture&) = delete;
  CStdoutCapture& operator=(const CStdoutCapture&) = delete;

  // Ends the capture (on the first call) and returns every line written
  // since construction, without line breaks.
  std::vector<std::string> Lines();
  // How many of those lines equal strLine exactly (ends the capture too).
  size_t Count(const std::string& strLine);

 private:
  void Stop();

  int m_fdFile = -1;
  int m_fdSaved = -1;
  std::string m_strPath;
  std::vector<std::string> m_vecLines;
};

// "[TID:123][ORSK_LOG]..." -> "[TID:*][ORSK_LOG]...".
std::string MaskThreadIds(const std::string& strLine);

}  // namespace vexa_test
