// A private install of the stand-in bus library (temporary folder with
// sentinel/tavrovexac.dll and a .reg file naming it, VEXAEP_REGISTRY set)
// and the module loaded with dlopen, started through its exports.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vexaep/vexaep.h"

namespace vexa_bench {

class CHost {
 public:
  bool Start() {
    char root[] = "/tmp/vexa-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return false;
    m_strRoot = root;
    if (mkdir((m_strRoot + "/sentinel").c_str(), 0755) != 0) return false;
    {
      std::ifstream in(VEXA_BENCH_LIB_DIR "/tavrovexac.dll", std::ios::binary);
      std::ofstream out(Library(), std::ios::binary);
      if (!in || !out) return false;
      out << in.rdbuf();
    }
    chmod(Library().c_str(), 0755);
    {
      std::ofstream reg(Registry());
      reg << "Windows Registry Editor Version 5.00\n\n"
          << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
             "Paths\\tavromain.exe]\n"
          << "\"Path\"=\"" << m_strRoot << "/\"\n";
      if (!reg) return false;
    }
    setenv("VEXAEP_REGISTRY", Registry().c_str(), 1);
    m_h = dlopen(VEXA_BENCH_LIB_DIR "/libvexaep.so", RTLD_NOW | RTLD_LOCAL);
    if (m_h == nullptr) return false;
    InitializeDll = reinterpret_cast<PFN_InitializeDll>(dlsym(m_h, "InitializeDll"));
    UninitializeDll = reinterpret_cast<PFN_UninitializeDll>(dlsym(m_h, "UninitializeDll"));
    CreateObject = reinterpret_cast<PFN_CreateObject>(dlsym(m_h, "CreateObject"));
    DestroyObject = reinterpret_cast<PFN_DestroyObject>(dlsym(m_h, "DestroyObject"));
    m_bStarted = InitializeDll && UninitializeDll && CreateObject && DestroyObject &&
                 InitializeDll(nullptr) == VEXAEP_OK;
    return m_bStarted;
  }
  ~CHost() {
    if (m_bStarted) UninitializeDll();
    if (m_h != nullptr) dlclose(m_h);
    if (m_strRoot.empty()) return;
    unlink(Library().c_str());
    unlink(Registry().c_str());
    rmdir((m_strRoot + "/sentinel").c_str());
    rmdir(m_strRoot.c_str());
  }

  IVexaPSEndPoint* NewPS() {
    auto* p = static_cast<IVexaPSEndPoint*>(CreateObject(L"VexaPSEndPoint"));
    if (p != nullptr && p->Initialize() != VEXAEP_OK) {
      DestroyObject(L"VexaPSEndPoint", p);
      return nullptr;
    }
    return p;
  }
  void FreePS(IVexaPSEndPoint* p) {
    if (p == nullptr) return;
    p->Uninitialize();
    DestroyObject(L"VexaPSEndPoint", p);
  }
  IVexaMREndPoint* NewMR() {
    auto* p = static_cast<IVexaMREndPoint*>(CreateObject(L"VexaMREndPoint"));
    if (p != nullptr && p->Initialize() != VEXAEP_OK) {
      DestroyObject(L"VexaMREndPoint", p);
      return nullptr;
    }
    return p;
  }
  void FreeMR(IVexaMREndPoint* p) {
    if (p == nullptr) return;
    p->Uninitialize();
    DestroyObject(L"VexaMREndPoint", p);
  }

  PFN_InitializeDll InitializeDll = nullptr;
  PFN_UninitializeDll UninitializeDll = nullptr;
  PFN_CreateObject CreateObject = nullptr;
  PFN_DestroyObject DestroyObject = nullptr;

 private:
  std::string Library() const { return m_strRoot + "/sentinel/tavrovexac.dll"; }
  std::string Registry() const { return m_strRoot + "/registry.reg"; }
  std::string m_strRoot;
  void* m_h = nullptr;
  bool m_bStarted = false;
};

}  // namespace vexa_bench
