// Loads build/<preset>/lib/libvexaep.so as a host does and resolves its four
// exports. Uses nothing of the module but its public header.
#pragma once

#include <dlfcn.h>

#include "vexaep/vexaep.h"

struct LoadedModule {
  void* handle = nullptr;
  PFN_InitializeDll InitializeDll = nullptr;
  PFN_UninitializeDll UninitializeDll = nullptr;
  PFN_CreateObject CreateObject = nullptr;
  PFN_DestroyObject DestroyObject = nullptr;

  bool Load() {
    handle = dlopen(VEXA_TEST_LIB_DIR "/libvexaep.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    InitializeDll = reinterpret_cast<PFN_InitializeDll>(dlsym(handle, "InitializeDll"));
    UninitializeDll = reinterpret_cast<PFN_UninitializeDll>(dlsym(handle, "UninitializeDll"));
    CreateObject = reinterpret_cast<PFN_CreateObject>(dlsym(handle, "CreateObject"));
    DestroyObject = reinterpret_cast<PFN_DestroyObject>(dlsym(handle, "DestroyObject"));
    return InitializeDll && UninitializeDll && CreateObject && DestroyObject;
  }
  ~LoadedModule() {
    if (handle != nullptr) dlclose(handle);
  }
};
