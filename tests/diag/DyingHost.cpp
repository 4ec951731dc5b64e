// A host that dies without a clean exit, for the test of what its module
// trace keeps. It loads the module from build/<preset>/lib and runs one
// scenario, named by its argument, that ends by the way named after it:
//   failure-abort      a failure line of the module (CreateObject of an
//                      unknown name), then abort()
//   failure-kill       the same, then killed (SIGKILL; TerminateProcess on
//                      Windows), so no handler of the run time runs
//   last-stop-kill     InitializeDll, the last UninitializeDll, then killed
//   started-failure-kill  InitializeDll (the log's writer runs from here),
//                      kLines trace lines, a failure line, then killed
//   started-return     InitializeDll, kLines trace lines, then main returns
//                      without UninitializeDll (exit code 0)
// The trace lines are DestroyObject calls of the names "Before-<i>", which
// write trace lines only.
// Standard output is whatever the caller redirected it to; the module's
// lines go there. Exit code 2 when the module cannot be loaded.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ModuleLoader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

[[noreturn]] void Kill() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 9);
#else
  kill(getpid(), SIGKILL);
#endif
  _Exit(3);  // not reached
}

constexpr int kLines = 2000;

void TraceLines(LoadedModule& m) {
  for (int i = 0; i < kLines; ++i)
    m.DestroyObject((L"Before-" + std::to_wstring(i)).c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  LoadedModule m;
  if (!m.Load()) return 2;
  if (strcmp(argv[1], "failure-abort") == 0 || strcmp(argv[1], "failure-kill") == 0) {
    m.CreateObject(L"NoSuchEndPoint");
    if (strcmp(argv[1], "failure-abort") == 0) abort();
    Kill();
  }
  if (strcmp(argv[1], "started-failure-kill") == 0) {
    m.InitializeDll(nullptr);
    TraceLines(m);
    m.CreateObject(L"NoSuchEndPoint");
    Kill();
  }
  if (strcmp(argv[1], "started-return") == 0) {
    m.InitializeDll(nullptr);
    TraceLines(m);
    return 0;
  }
  if (strcmp(argv[1], "last-stop-kill") == 0) {
    m.InitializeDll(nullptr);
    m.UninitializeDll();
    Kill();
  }
  return 2;
}
