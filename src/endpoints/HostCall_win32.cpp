// The structured-exception frame of HostCall::RunInHostFrame (32-bit x86).
//
// An x86 thread's frames form a list whose head is at FS:[0]; each entry is
// (next entry, handler), and the system offers an exception to each handler
// from the head on. RunInHostFrame puts its own entry at the head for the
// host call. Its handler takes every exception of error severity that the
// host's own frames passed on: it has the system unwind the entries above
// (the host's frames run their cleanups), destroys the object of an MSVC C++
// exception (nobody will catch it as C++ any more), and resumes
// RunInHostFrame past the call, which reports the exception's code.
#include "compat/win32.h"
#include "endpoints/HostCall.h"

namespace HostCall {

namespace {

// The entry on the stack: what the system reads, then the point to resume at
// (__builtin_setjmp's five words) and the code of the stopped exception.
struct SHostFrame {
  SHostFrame* pNext;
  void* pfnHandler;
  void* apResume[5];
  DWORD dwCode;
};

constexpr DWORD kUnwindingFlags = 0x2 | 0x4;  // unwinding, exit unwinding
constexpr DWORD kMsvcCppException = 0xE06D7363;

SHostFrame* HeadFrame() {
  SHostFrame* pHead = nullptr;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(pHead));
  return pHead;
}

void SetHeadFrame(SHostFrame* pHead) {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(pHead) : "memory");
}

// RtlUnwind up to (not including) pFrame. It does not keep EBX, ESI and EDI
// on every system, so they are saved around the call.
void UnwindTo(SHostFrame* pFrame, EXCEPTION_RECORD* pRecord) {
  __asm__ volatile(
      "pushl %%ebx\n\t"
      "pushl %%esi\n\t"
      "pushl %%edi\n\t"
      "pushl $0\n\t"
      "pushl %1\n\t"
      "pushl $0\n\t"
      "pushl %0\n\t"
      "call _RtlUnwind@16\n\t"
      "popl %%edi\n\t"
      "popl %%esi\n\t"
      "popl %%ebx"
      :
      : "r"(pFrame), "r"(pRecord)
      : "eax", "ecx", "edx", "memory", "cc");
}

// An MSVC C++ exception carries (magic number, thrown object, throw
// information); the second word of the throw information is the object's
// destructor (a member function: the object in ECX, no other argument, which
// a one-argument __fastcall call gives), or null for a type without one.
struct SMsvcThrowInfo {
  DWORD dwAttributes;
  void* pfnDestroy;
};

void DestroyThrownObject(const EXCEPTION_RECORD* pRecord) {
  if (pRecord->ExceptionCode != kMsvcCppException || pRecord->NumberParameters < 3) return;
  const ULONG_PTR ulMagic = pRecord->ExceptionInformation[0];
  if (ulMagic < 0x19930520 || ulMagic > 0x19930522) return;
  void* pObject = reinterpret_cast<void*>(pRecord->ExceptionInformation[1]);
  const SMsvcThrowInfo* pInfo =
      reinterpret_cast<const SMsvcThrowInfo*>(pRecord->ExceptionInformation[2]);
  if (pObject == nullptr || pInfo == nullptr || pInfo->pfnDestroy == nullptr) return;
  using PFN_Destroy = void(__fastcall*)(void*);
  reinterpret_cast<PFN_Destroy>(pInfo->pfnDestroy)(pObject);
}

extern "C" EXCEPTION_DISPOSITION __cdecl HostFrameHandler(EXCEPTION_RECORD* pRecord,
                                                          void* pEstablisher, CONTEXT* /*pContext*/,
                                                          void* /*pDispatcher*/) {
  if ((pRecord->ExceptionFlags & kUnwindingFlags) != 0) return ExceptionContinueSearch;
  // Warnings and information (a debugger's break, for one) go on as before.
  if ((pRecord->ExceptionCode >> 30) != 3) return ExceptionContinueSearch;
  SHostFrame* pFrame = static_cast<SHostFrame*>(pEstablisher);
  pFrame->dwCode = pRecord->ExceptionCode;
  UnwindTo(pFrame, pRecord);
  DestroyThrownObject(pRecord);
  __builtin_longjmp(pFrame->apResume, 1);
}

}  // namespace

bool RunInHostFrame(void (*pfnCall)(void*), void* pv, unsigned long* pulCode) {
  SHostFrame frame = {};
  frame.pfnHandler = reinterpret_cast<void*>(&HostFrameHandler);
  frame.pNext = HeadFrame();
  if (__builtin_setjmp(frame.apResume) == 0) {
    SetHeadFrame(&frame);
    pfnCall(pv);
    SetHeadFrame(frame.pNext);
    return true;
  }
  // Resumed by the handler: the frames above ours are gone, ours is the head.
  SetHeadFrame(frame.pNext);
  *pulCode = frame.dwCode;
  return false;
}

}  // namespace HostCall
