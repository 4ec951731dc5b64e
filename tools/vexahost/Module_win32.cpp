// Windows: the module is a DLL loaded with LoadLibraryW; the CRT's file
// descriptor 1 is moved the same way as on POSIX.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "Module.h"

namespace {

// With length -1 the count includes the terminator: "ab" gives cch = 3, and the string is cut back
// to 2 characters at the end. A failed conversion gives an empty string.
std::wstring Widen(const std::string& str) {
  int cch = MultiByteToWideChar(CP_ACP, 0, str.c_str(), -1, nullptr, 0);
  if (cch <= 0) return std::wstring();
  std::wstring ws(static_cast<size_t>(cch), L'\0');
  MultiByteToWideChar(CP_ACP, 0, str.c_str(), -1, &ws[0], cch);
  ws.resize(static_cast<size_t>(cch - 1));
  return ws;
}

// The name is not checked against the type: TFn must match the export's real signature. A missing
// export comes back as null, which Load tests for.
template <class TFn>
TFn Resolve(void* hModule, const char* pszName) {
  return reinterpret_cast<TFn>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(hModule), pszName)));
}

}  // namespace

Module::~Module() {
  if (m_handle != nullptr) FreeLibrary(static_cast<HMODULE>(m_handle));
}

bool Module::Load(const std::string& strPath, std::string* pstrError) {
  m_handle = LoadLibraryW(Widen(strPath).c_str());
  if (m_handle == nullptr) {
    *pstrError = "LoadLibraryW failed, error " + std::to_string(GetLastError());
    return false;
  }
  InitializeDll = Resolve<PFN_InitializeDll>(m_handle, "InitializeDll");
  UninitializeDll = Resolve<PFN_UninitializeDll>(m_handle, "UninitializeDll");
  CreateObject = Resolve<PFN_CreateObject>(m_handle, "CreateObject");
  DestroyObject = Resolve<PFN_DestroyObject>(m_handle, "DestroyObject");
  // The library stays loaded on this failure until the destructor frees it.
  if (!InitializeDll || !UninitializeDll || !CreateObject || !DestroyObject) {
    *pstrError = strPath + " lacks the module's exports";
    return false;
  }
  return true;
}

std::string Module::Path() const {
  char path[MAX_PATH];
  DWORD n =
      m_handle != nullptr ? GetModuleFileNameA(static_cast<HMODULE>(m_handle), path, MAX_PATH) : 0;
  // A result of MAX_PATH means the path was cut off, so it is reported as unknown instead of
  // returned shortened.
  return n == 0 || n >= MAX_PATH ? std::string() : std::string(path, n);
}

FILE* SplitStdout(const std::string& strLogPath) {
  // Empties the buffer while descriptor 1 still leads to the original output.
  fflush(stdout);
  int fdHost = _dup(1);
  if (fdHost < 0) return nullptr;
  if (strLogPath != "-") {
    // Binary mode writes the module's line ends unchanged, without adding carriage returns.
    int fdLog = _open(strLogPath.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    if (fdLog < 0) {
      _close(fdHost);
      return nullptr;
    }
    _dup2(fdLog, 1);
    _close(fdLog);
  }
  FILE* out = _fdopen(fdHost, "w");
  // Unbuffered, because the Microsoft CRT treats _IOLBF as full buffering and lines would then
  // appear late.
  if (out != nullptr) setvbuf(out, nullptr, _IONBF, 0);
  return out;
}

std::string ExecutableFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".\\";
  std::string s(path, n);
  // Cuts after the last separator of either kind, so "C:\kit\bin\vexahost.exe" gives
  // "C:\kit\bin\".
  return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string DefaultModulePath() { return ExecutableFolder() + "..\\lib\\vexaep.dll"; }
