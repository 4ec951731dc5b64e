/*
 * Swaps descriptor 1 for a temporary file, then puts it back and reads the file into masked lines.
 * Both queries and the destructor go through the same stop step, which acts once; if the setup
 * failed, the result is simply empty.
 */
#include "StdoutCapture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace vexa_test {

CStdoutCapture::CStdoutCapture() {
  // Text still buffered from before the capture must reach the old output, not the file.
  fflush(stdout);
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
  // Must precede the dup2, or buffered lines would miss the file.
  fflush(stdout);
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
