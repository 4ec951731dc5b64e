// What every benchmark program shares to run the module as a host does: a
// private install of the stand-in bus client library (a temporary folder
// with sentinel/tavrovexac.dll, a .reg file naming it, VEXAEP_REGISTRY
// pointing there; removed again by the destructor), and the module loaded
// from the build with its four exports. VEXA_BENCH_LIB_DIR names the build's
// lib folder; the environment variable VEXA_BENCH_LIB, when set, names
// another one (a build of another commit, for before/after figures).
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vexaep/vexaep.h"

namespace vexa_bench {

inline std::string BenchLibDir() {
  const char* pszDir = getenv("VEXA_BENCH_LIB");
  return pszDir != nullptr && *pszDir != 0 ? pszDir : VEXA_BENCH_LIB_DIR;
}

class CBenchInstall {
 public:
  CBenchInstall() = default;
  CBenchInstall(const CBenchInstall&) = delete;
  CBenchInstall& operator=(const CBenchInstall&) = delete;
  ~CBenchInstall() {
    if (m_strRoot.empty()) return;
    unlink(LibraryPath().c_str());
    unlink(RegistryPath().c_str());
    rmdir((m_strRoot + "/sentinel").c_str());
    rmdir(m_strRoot.c_str());
  }

  // False when a step failed (what was made is still removed at the end).
  bool Create() {
    char root[] = "/tmp/vexa-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return false;
    m_strRoot = root;
    if (mkdir((m_strRoot + "/sentinel").c_str(), 0755) != 0) return false;
    {
      std::ifstream in(BenchLibDir() + "/tavrovexac.dll", std::ios::binary);
      std::ofstream out(LibraryPath(), std::ios::binary);
      if (!in || !out) return false;
      out << in.rdbuf();
    }
    chmod(LibraryPath().c_str(), 0755);
    std::ofstream reg(RegistryPath());
    reg << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
           "Paths\\tavromain.exe]\n"
        << "\"Path\"=\"" << m_strRoot << "\"\n";
    if (!reg) return false;
    reg.close();
    chmod(RegistryPath().c_str(), 0644);  // a file others may write is not read
    setenv("VEXAEP_REGISTRY", RegistryPath().c_str(), 1);
    return true;
  }

  std::string LibraryPath() const { return m_strRoot + "/sentinel/tavrovexac.dll"; }
  std::string RegistryPath() const { return m_strRoot + "/registry.reg"; }

 private:
  std::string m_strRoot;
};

class CBenchModule {
 public:
  CBenchModule() = default;
  CBenchModule(const CBenchModule&) = delete;
  CBenchModule& operator=(const CBenchModule&) = delete;
  ~CBenchModule() {
    if (m_h != nullptr) dlclose(m_h);
  }

  // Loads libvexaep.so of the build; false when it or an export is missing.
  bool Load() {
    m_h = dlopen((BenchLibDir() + "/libvexaep.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_h == nullptr) return false;
    InitializeDll = reinterpret_cast<PFN_InitializeDll>(dlsym(m_h, "InitializeDll"));
    UninitializeDll = reinterpret_cast<PFN_UninitializeDll>(dlsym(m_h, "UninitializeDll"));
    CreateObject = reinterpret_cast<PFN_CreateObject>(dlsym(m_h, "CreateObject"));
    DestroyObject = reinterpret_cast<PFN_DestroyObject>(dlsym(m_h, "DestroyObject"));
    return InitializeDll && UninitializeDll && CreateObject && DestroyObject;
  }

  PFN_InitializeDll InitializeDll = nullptr;
  PFN_UninitializeDll UninitializeDll = nullptr;
  PFN_CreateObject CreateObject = nullptr;
  PFN_DestroyObject DestroyObject = nullptr;

 private:
  void* m_h = nullptr;
};

}  // namespace vexa_bench
