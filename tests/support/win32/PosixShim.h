// Test programs of the Windows build: the POSIX process calls that the
// suites use for their fixtures and that mingw's run time lacks. Put in
// front of every test source by the build (-include), so the suites read the
// same on both platforms. Only test code sees it.
//
// - setenv/unsetenv change this process's environment (_putenv_s). On
//   POSIX the module reads its registry from the file VEXAEP_REGISTRY names;
//   on Windows from the real registry, so naming a file that does not exist
//   also takes this process's turn at the registry (the one the private
//   install takes) and removes the install key there: the module then finds
//   no install, as on POSIX. Unsetting the variable, or naming a file that
//   exists, gives the turn back.
// - mkdtemp makes a fresh folder from a template ending in "XXXXXX".
// - chmod keeps the run time's meaning for the owner's write bit (the
//   read-only attribute) and maps the group and others write bits to the
//   file's access rights, as the trust check reads them: either bit grants
//   BUILTIN\Users and Everyone write access, neither takes it away again.
// - lstat is stat.
// - readlink("/proc/self/exe") gives this program's path (GetModuleFileName);
//   other links are not read.
// - symlink makes a file symbolic link (CreateSymbolicLinkW).
// - pread reads at an offset and leaves the file position as it was.
#pragma once

#ifdef __cplusplus
#include <io.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int setenv(const char* pszName, const char* pszValue, int nOverwrite);
int unsetenv(const char* pszName);
char* mkdtemp(char* pszTemplate);
int vexa_test_chmod(const char* pszPath, int nMode);
ssize_t readlink(const char* pszPath, char* pszBuffer, size_t cbBuffer);
int symlink(const char* pszTarget, const char* pszLink);
ssize_t pread(int fd, void* pvBuffer, size_t cbBuffer, off_t off);

#define chmod vexa_test_chmod

#define lstat stat
#endif
