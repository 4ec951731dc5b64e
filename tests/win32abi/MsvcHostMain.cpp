// The program around the scenario for an MSVC-ABI host linked without any C
// or C++ library: its entry point, the process heap behind new and delete,
// and the few symbols the compiler's code refers to.
#include "HostScenario.h"
#include "HostSystem.h"

typedef decltype(sizeof(0)) size_t;

void* operator new(size_t n) {
  return HeapAlloc(GetProcessHeap(), 0, static_cast<unsigned long>(n));
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

extern "C" {
// A pure virtual function's place in an abstract class's table.
int __cdecl _purecall() { ExitProcess(3); }
// The compiler's own calls for copying and clearing memory.
void* __cdecl memset(void* p, int c, size_t n) {
  unsigned char* q = static_cast<unsigned char*>(p);
  while (n-- != 0) *q++ = static_cast<unsigned char>(c);
  return p;
}
void* __cdecl memcpy(void* pTo, const void* pFrom, size_t n) {
  unsigned char* q = static_cast<unsigned char*>(pTo);
  const unsigned char* r = static_cast<const unsigned char*>(pFrom);
  while (n-- != 0) *q++ = *r++;
  return pTo;
}
void __cdecl HostEntry() { ExitProcess(static_cast<unsigned int>(RunHostScenario())); }
}

// The thrown type's description refers to the run time's type_info table,
// which only a catch by the C++ run time would read; none happens here.
extern "C" const void* const kTypeInfoTable[1] __asm__("??_7type_info@@6B@") = {nullptr};
