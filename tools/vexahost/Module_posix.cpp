/*
 * Loads the module with dlopen and separates its standard output from the host's. Load fills the
 * four function pointers, which stay usable until the destructor closes the library.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include "Module.h"

Module::~Module() {
  if (m_handle != nullptr) dlclose(m_handle);
}

bool Module::Load(const std::string& strPath, std::string* pstrError) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the module's symbols from serving libraries loaded later.
  m_handle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    *pstrError = dlerror();
    return false;
  }
  InitializeDll = reinterpret_cast<PFN_InitializeDll>(dlsym(m_handle, "InitializeDll"));
  UninitializeDll = reinterpret_cast<PFN_UninitializeDll>(dlsym(m_handle, "UninitializeDll"));
  CreateObject = reinterpret_cast<PFN_CreateObject>(dlsym(m_handle, "CreateObject"));
  DestroyObject = reinterpret_cast<PFN_DestroyObject>(dlsym(m_handle, "DestroyObject"));
  // On this failure the handle stays set, and the destructor closes it.
  if (!InitializeDll || !UninitializeDll || !CreateObject || !DestroyObject) {
    *pstrError = strPath + " lacks the module's exports";
    return false;
  }
  return true;
}

std::string Module::Path() const {
  struct link_map* pMap = nullptr;
  if (m_handle == nullptr || dlinfo(m_handle, RTLD_DI_LINKMAP, &pMap) != 0 || pMap == nullptr ||
      pMap->l_name == nullptr)
    return std::string();
  char resolved[PATH_MAX];
  return realpath(pMap->l_name, resolved) != nullptr ? resolved : pMap->l_name;
}

FILE* SplitStdout(const std::string& strLogPath) {
  // Text already buffered must leave before descriptor 1 moves, or it would end up in the log.
  fflush(stdout);
  int fdHost = dup(1);
  if (fdHost < 0) return nullptr;
  if (strLogPath != "-") {
    int fdLog = open(strLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fdLog < 0) {
      close(fdHost);
      return nullptr;
    }
    dup2(fdLog, 1);
    // Descriptor 1 now keeps the log open by itself.
    close(fdLog);
  }
  FILE* out = fdopen(fdHost, "w");
  if (out != nullptr) setvbuf(out, nullptr, _IOLBF, 0);
  return out;
}

std::string ExecutableFolder() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "./";
  path[n] = '\0';
  std::string s(path);
  return s.substr(0, s.rfind('/') + 1);
}

std::string DefaultModulePath() {
  std::string strBesides = ExecutableFolder() + "../lib/libvexaep.so";
  return access(strBesides.c_str(), F_OK) == 0 ? strBesides : std::string(VEXAHOST_MODULE_SONAME);
}
