// A host linked against the Windows kit's import library (vexaep.lib), built
// with the MSVC C++ ABI and stdcall as its default calling convention (as
// MSVC's /Gz): it only links when the header declares the exports __cdecl.
// Without InitializeDll an endpoint's Initialize reports that the module is
// not running. The exit code says what failed (0: nothing).
#include "vexaep/vexaep.h"

extern "C" __declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int);

extern "C" void __cdecl KitEntry() {
  unsigned int uFailed = 0;
  void* pObject = CreateObject(L"VexaPSEndPoint");
  if (pObject == nullptr) {
    uFailed |= 1;
  } else {
    if (static_cast<IVexaPSEndPoint*>(pObject)->Initialize() != VEXAEP_E_NOTRUNNING) uFailed |= 2;
    DestroyObject(L"VexaPSEndPoint", pObject);
  }
  ExitProcess(uFailed);
}
