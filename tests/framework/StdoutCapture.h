// Captures what the process writes to standard output between construction
// and Lines(): file descriptor 1 goes to a temporary file meanwhile.
// "[TID:<digits>]" is masked as "[TID:*]" so lines compare exactly.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    char path[] = "/tmp/vexa-stdout-XXXXXX";
    m_fd = mkstemp(path);
    m_path = path;
    m_saved = dup(1);
    dup2(m_fd, 1);
  }
  ~StdoutCapture() {
    Stop();
    unlink(m_path.c_str());
  }
  // Ends the capture (once) and returns every line written meanwhile.
  std::vector<std::string> Lines() {
    Stop();
    std::vector<std::string> lines;
    std::ifstream in(m_path);
    static const std::regex tid("\\[TID:[0-9]+\\]");
    for (std::string line; std::getline(in, line);)
      lines.push_back(std::regex_replace(line, tid, "[TID:*]"));
    return lines;
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : Lines()) n += (l == line);
    return n;
  }

 private:
  void Stop() {
    if (m_saved < 0) return;
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
    close(m_fd);
    m_saved = -1;
  }
  int m_fd = -1;
  int m_saved = -1;
  std::string m_path;
};
