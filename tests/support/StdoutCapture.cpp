#include "StdoutCapture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "diag/StdoutLine.h"

namespace vexa_test {

namespace {

// The module's log reaches standard output through its writer thread, a
// moment after the line was logged. The program's own copy of the log is
// written out at once; a module loaded as a library writes its lines out
// within a few milliseconds while its writer runs, so the capture waits
// until file descriptor 1 has taken no byte for a while (at most a few
// seconds).
void SettleStdout() {
  vexa_diag::FlushStdout();
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::milliseconds(15);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  struct stat st = {};
  off_t cbLast = fstat(1, &st) == 0 ? st.st_size : 0;
  auto quietSince = Clock::now();
  while (Clock::now() < deadline && Clock::now() - quietSince < kQuiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    off_t cb = fstat(1, &st) == 0 ? st.st_size : 0;
    if (cb != cbLast) {
      cbLast = cb;
      quietSince = Clock::now();
    }
  }
  fflush(stdout);
}

}  // namespace

CStdoutCapture::CStdoutCapture() {
  SettleStdout();
  char szPath[] = "/tmp/vexa-stdout-XXXXXX";
  m_fdFile = mkstemp(szPath);
  if (m_fdFile < 0) return;
  m_strPath = szPath;
  m_fdSaved = dup(1);
  if (m_fdSaved >= 0) dup2(m_fdFile, 1);
}

CStdoutCapture::~CStdoutCapture() {
  Stop();
  if (!m_strPath.empty()) unlink(m_strPath.c_str());
}

void CStdoutCapture::Stop() {
  if (m_fdSaved < 0) return;
  SettleStdout();
  dup2(m_fdSaved, 1);
  close(m_fdSaved);
  m_fdSaved = -1;
  close(m_fdFile);
  m_fdFile = -1;
  std::ifstream in(m_strPath);
  for (std::string strLine; std::getline(in, strLine);)
    m_vecLines.push_back(MaskThreadIds(strLine));
}

std::vector<std::string> CStdoutCapture::Lines() {
  Stop();
  return m_vecLines;
}

size_t CStdoutCapture::Count(const std::string& strLine) {
  Stop();
  size_t n = 0;
  for (const std::string& l : m_vecLines) n += (l == strLine);
  return n;
}

std::string MaskThreadIds(const std::string& strLine) {
  static const std::string kTag = "[TID:";
  std::string strOut;
  size_t nPos = 0;
  for (;;) {
    size_t nTag = strLine.find(kTag, nPos);
    if (nTag == std::string::npos) break;
    size_t nDigits = nTag + kTag.size();
    size_t nEnd = nDigits;
    while (nEnd < strLine.size() && strLine[nEnd] >= '0' && strLine[nEnd] <= '9') ++nEnd;
    strOut.append(strLine, nPos, nDigits - nPos);
    // Only digits closed by a bracket are masked: "[TID:42]" gives "[TID:*]", while "[TID:]" and
    // "[TID:42" are copied unchanged.
    if (nEnd > nDigits && nEnd < strLine.size() && strLine[nEnd] == ']')
      strOut += '*';
    else
      strOut.append(strLine, nDigits, nEnd - nDigits);
    nPos = nEnd;
  }
  strOut.append(strLine, nPos, std::string::npos);
  return strOut;
}

}  // namespace vexa_test
