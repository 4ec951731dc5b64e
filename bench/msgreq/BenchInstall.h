// The benchmark's private install of the stand-in bus client library: a
// temporary folder with sentinel/tavrovexac.dll, a .reg file naming it, and
// VEXAEP_REGISTRY pointing there. Removed again by the destructor. (The
// benchmark builds without the test support library.)
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace msgreq_bench {

class CPrivateInstall {
 public:
  bool Create() {
    char root[] = "/tmp/vexa-msgreq-XXXXXX";
    if (mkdtemp(root) == nullptr) return false;
    m_root = root;
    if (mkdir((m_root + "/sentinel").c_str(), 0755) != 0) return false;
    {
      std::ifstream in(VEXA_BENCH_LIB_DIR "/tavrovexac.dll", std::ios::binary);
      std::ofstream out(LibraryPath(), std::ios::binary);
      if (!in || !out) return false;
      out << in.rdbuf();
    }
    chmod(LibraryPath().c_str(), 0644);
    std::ofstream reg(RegistryPath());
    reg << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
           "Paths\\tavromain.exe]\n"
        << "\"Path\"=\"" << m_root << "/\"\n";
    if (!reg) return false;
    setenv("VEXAEP_REGISTRY", RegistryPath().c_str(), 1);
    return true;
  }
  ~CPrivateInstall() {
    if (m_root.empty()) return;
    unlink(LibraryPath().c_str());
    unlink(RegistryPath().c_str());
    rmdir((m_root + "/sentinel").c_str());
    rmdir(m_root.c_str());
  }
  std::string LibraryPath() const { return m_root + "/sentinel/tavrovexac.dll"; }
  std::string RegistryPath() const { return m_root + "/registry.reg"; }

 private:
  std::string m_root;
};

}  // namespace msgreq_bench
