// Captures the raw bytes written to file descriptor 1 while it lives.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

class RawStdout {
 public:
  RawStdout() {
    fflush(stdout);
    char path[] = "/tmp/vexa-rawout-XXXXXX";
    m_fd = mkstemp(path);
    m_path = path;
    m_saved = dup(1);
    dup2(m_fd, 1);
  }
  ~RawStdout() {
    Stop();
    unlink(m_path.c_str());
  }
  std::string Bytes() {
    Stop();
    std::ifstream in(m_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void Stop() {
    // A negative m_saved marks a stop already made, so the destructor's call after Bytes does
    // nothing and no descriptor is closed twice.
    if (m_saved < 0) return;
    // Text still in stdio's buffer must reach the file before descriptor 1 points back at the
    // saved output.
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
