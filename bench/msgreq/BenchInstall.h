// A host for the end-to-end tests and the benchmark: a private install of the
// stand-in bus client library (temporary folder with sentinel/tavrovexac.dll,
// a .reg file naming it, VEXAEP_REGISTRY pointing there) and the module
// loaded through dlopen with its four exports, used only through the public
// header. Test control exports of the stand-in are resolved from the copy the
// module loaded.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../framework/ModuleLoader.h"
#include "vexaep/vexaep.h"

namespace msgreq_test {

class CPrivateInstall {
 public:
  bool Create() {
    char root[] = "/tmp/vexa-msgreq-XXXXXX";
    if (mkdtemp(root) == nullptr) return false;
    m_root = root;
    if (mkdir((m_root + "/sentinel").c_str(), 0755) != 0) return false;
    {
      std::ifstream in(VEXA_TEST_LIB_DIR "/tavrovexac.dll", std::ios::binary);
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

// One function of the stand-in's test control, from the loaded copy.
template <class PFN>
PFN StandinControl(const CPrivateInstall& install, const char* pszName) {
  void* handle = dlopen(install.LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  PFN pfn = reinterpret_cast<PFN>(dlsym(handle, pszName));
  dlclose(handle);  // the module keeps its own reference
  return pfn;
}

}  // namespace msgreq_test
