// Test programs of the Windows build: the few dlfcn calls the suites use to
// load and probe libraries, over the Win32 loader. Only test code sees this
// header (the module itself loads through compat/win32.h).
//
// - The build's POSIX file names map to their Windows names: a file name
//   "lib<name>.so" becomes "<name>.dll" (libvexaep.so -> vexaep.dll); other
//   names pass unchanged.
// - RTLD_NOLOAD: only a library already loaded is found (and, as with
//   dlopen, referenced once more until dlclose).
// - dlerror() describes the last failure of this thread, with the Windows
//   error code; as on POSIX, the calls leave the thread's last error alone.
#pragma once

#include <string>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0
#define RTLD_GLOBAL 0x100
#define RTLD_NOLOAD 0x4

void* dlopen(const char* pszPath, int nFlags);
void* dlsym(void* hLibrary, const char* pszName);
int dlclose(void* hLibrary);
char* dlerror(void);

namespace vexa_test {
// The Windows name of a library path of the POSIX build (see above).
std::string WindowsLibraryName(const std::string& strPath);
// The install key under HKEY_LOCAL_MACHINE that the module reads.
extern const char kInstallKey[];
}  // namespace vexa_test
