// The module as vexahost loads it: dlopen of a path, the four exports, and
// the standard-output split (the module's trace lines go to a log file, the
// host's own output to the original standard output).
#pragma once

#include <stdio.h>

#include <string>

#include "vexaep/vexaep.h"

class Module {
 public:
  ~Module();
  // Loads the library at strPath; false with a message in *pstrError.
  bool Load(const std::string& strPath, std::string* pstrError);

  // The file the library was loaded from, as the system names it.
  std::string Path() const;

  PFN_InitializeDll InitializeDll = nullptr;
  PFN_UninitializeDll UninitializeDll = nullptr;
  PFN_CreateObject CreateObject = nullptr;
  PFN_DestroyObject DestroyObject = nullptr;

 private:
  void* m_handle = nullptr;
};

// Moves file descriptor 1 (where the module writes its lines) to strLogPath
// ("-" keeps it) and returns a stream on the original standard output for
// the host's own lines. Null when the log file cannot be opened.
FILE* SplitStdout(const std::string& strLogPath);

// The folder of this executable, with a trailing separator.
std::string ExecutableFolder();

// The module as the build and the kit lay it out, ../lib/ next to this
// program; on POSIX, when that file is missing (the system's packages), the
// module's soname, which the dynamic loader finds in the system's folders.
std::string DefaultModulePath();

// "major.minor.build.revision" of the file, empty when it has none.
std::string FileVersionText(const std::string& strPath);
