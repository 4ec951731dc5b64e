// The file version of the loaded module, from its version information (an
// ELF note on POSIX, the version resource on Windows).
#include <string>

#include "Module.h"
#include "compat/win32.h"
#include "genlib/FileVersion.h"

std::string FileVersionText(const std::string& strPath) {
  int cch = MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, nullptr, 0);
  if (cch <= 1) return std::string();
  std::wstring wstrPath(static_cast<size_t>(cch), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, &wstrPath[0], cch) != cch)
    return std::string();
  wstrPath.resize(static_cast<size_t>(cch - 1));
  DWORD dwMS = 0, dwLS = 0;
  if (!GenLib::GetFileVersion(wstrPath, dwMS, dwLS)) return std::string();
  return std::to_string(HIWORD(dwMS)) + "." + std::to_string(LOWORD(dwMS)) + "." +
         std::to_string(HIWORD(dwLS)) + "." + std::to_string(LOWORD(dwLS));
}
