#include "bus/InstallPath.h"

#include "diag/TraceLog.h"
#include "genlib/RegistryValue.h"

namespace {

const WCHAR kAppPathsKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe";

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

}  // namespace

bool GetInstallPath(std::wstring& wsFolder) {
  GenLib::RegistryValue value;
  value.wstrName = L"Path";
  std::wstring wsText;
  std::wstring wsRefused;
  bool bOk = GenLib::ReadRegistryValue(kAppPathsKey, value, &wsRefused);
  // A refused registry is the host's configuration at fault: say which
  // registry and why, since the caller's own line can only say that no
  // install was found.
  if (!wsRefused.empty()) VEXA_LOG(3, L"[vexaep][ReadRegistryValue] %s Failed", wsRefused.c_str());
  bOk = bOk && value.dwType == 1 && GenLib::RegistryValueToString(value, wsText);
  GenLib::ClearRegistryValue(value);
  if (!bOk) return false;
  wsText = wsText.c_str();  // cut at the first zero character
  if (wsText.size() <= 3) return false;
  wsFolder = wsText;
  return true;
}

bool GetModulePath(const std::wstring& wsSubFolder, std::wstring& wsPath) {
  std::wstring wsFolder;
  if (wsSubFolder.empty() || !GetInstallPath(wsFolder) || wsFolder.empty()) return false;
  bool bFolderEnds = IsSeparator(wsFolder.back());
  bool bSubBegins = IsSeparator(wsSubFolder.front());
  if (bFolderEnds && bSubBegins) {
    wsFolder.pop_back();
  } else if (!bFolderEnds && !bSubBegins) {
    wsFolder += L"\\";
  }
  wsPath = wsFolder + wsSubFolder;
  return true;
}
