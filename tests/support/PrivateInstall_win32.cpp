// Windows: the install folder lies in the user's temporary folder, and the
// registry file is imported into the real registry with regedit, where the
// module reads it through the ordinary registry API. Test processes run
// side by side but there is one registry, so an install holds a named mutex
// from construction to destruction: installs of different processes take
// turns. (Mapping HKEY_LOCAL_MACHINE per process would not do: the system's
// own components read their settings there, and WinVerifyTrust, for one,
// then passes every file.) Rewriting the file replaces the key; the
// destructor deletes it.
#include "PrivateInstall.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vexa_test {

namespace {

const char kHklm[] = "HKEY_LOCAL_MACHINE\\";

std::wstring Widen(const std::string& str) { return std::wstring(str.begin(), str.end()); }

const char kKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe";

// The turn of this process at the registry. CreateMutexExW, because test
// programs may arm a failure of CreateMutexW.
HANDLE TakeRegistryTurn() {
  HANDLE hMutex = CreateMutexExW(nullptr, L"Local\\VexaTestRegistryTurn", 0, SYNCHRONIZE);
  if (hMutex == nullptr) return nullptr;
  DWORD dwWait = WaitForSingleObject(hMutex, INFINITE);
  if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) {
    CloseHandle(hMutex);
    return nullptr;
  }
  return hMutex;
}

// Runs regedit /s on a file and waits for it; true when it reports success.
bool RegeditImport(const std::string& strFile) {
  std::wstring wsCommand = L"regedit.exe /s \"" + Widen(strFile) + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &wsCommand[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return false;
  DWORD dwWait = WaitForSingleObject(pi.hProcess, 60000);
  DWORD dwExit = 1;
  GetExitCodeProcess(pi.hProcess, &dwExit);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return dwWait == WAIT_OBJECT_0 && dwExit == 0;
}

}  // namespace

std::string VexacBuildPath(EVexacBuild eBuild) {
  std::string strDir = VEXA_TEST_SUPPORT_LIB_DIR;
  if (eBuild == EVexacBuild::k1002) strDir += "/v1002";
  return strDir + "/tavrovexac.dll";
}

CPrivateInstall::CPrivateInstall(EVexacBuild eBuild) {
  const char* pszSaved = getenv("VEXAEP_REGISTRY");
  m_bHadRegistryVar = pszSaved != nullptr && pszSaved[0] != '\0';
  if (m_bHadRegistryVar) m_strSavedRegistryVar = pszSaved;

  char szTemp[MAX_PATH] = {};
  DWORD cchTemp = GetTempPathA(MAX_PATH, szTemp);
  if (cchTemp == 0 || cchTemp >= MAX_PATH) {
    m_strError = "GetTempPathA failed";
    return;
  }
  std::string strTemplate = std::string(szTemp) + "vexa-install-XXXXXX";
  if (mkdtemp(&strTemplate[0]) == nullptr) {
    m_strError = "mkdtemp failed";
    return;
  }
  m_strFolder = strTemplate;
  std::string strSentinel = m_strFolder + "\\sentinel";
  if (!CreateDirectoryA(strSentinel.c_str(), nullptr) ||
      !CopyFileA(VexacBuildPath(eBuild).c_str(), LibraryPath().c_str(), TRUE)) {
    m_strError = "cannot install the library, error " + std::to_string(GetLastError());
    return;
  }

  m_hTurn = TakeRegistryTurn();
  if (m_hTurn == nullptr) {
    m_strError = "cannot take the registry turn";
    return;
  }

  m_strRegistry = m_strFolder + "\\registry.reg";
  if (!WritePathValue(m_strFolder)) {
    m_strError = "cannot write or import the registry file";
    return;
  }
  setenv("VEXAEP_REGISTRY", m_strRegistry.c_str(), 1);
}

CPrivateInstall::~CPrivateInstall() {
  if (m_bHadRegistryVar)
    setenv("VEXAEP_REGISTRY", m_strSavedRegistryVar.c_str(), 1);
  else
    unsetenv("VEXAEP_REGISTRY");
  if (m_hTurn != nullptr) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kKey);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
    ReleaseMutex(m_hTurn);
    CloseHandle(m_hTurn);
  }
  if (m_strFolder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(m_strFolder, ec);
}

std::string CPrivateInstall::LibraryPath() const {
  return m_strFolder + "\\sentinel\\tavrovexac.dll";
}

std::wstring CPrivateInstall::LibraryPathW() const { return Widen(LibraryPath()); }

bool CPrivateInstall::WriteRegistryValueLine(const std::string& strLine) {
  return WriteRegistryText(std::string("[") + kHklm + kKey + "]\r\n" + strLine + "\r\n");
}

bool CPrivateInstall::WriteRegistryText(const std::string& strBody) {
  std::ofstream out(m_strRegistry, std::ios::trunc | std::ios::binary);
  out << "Windows Registry Editor Version 5.00\r\n\r\n" << strBody;
  out.close();
  if (out.fail()) return false;
  // The key holds what the file says and nothing else, as on POSIX.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
  return RegeditImport(m_strRegistry);
}

bool CPrivateInstall::WritePathValue(const std::string& strFolder) {
  std::string strEscaped;
  for (char c : strFolder) {
    if (c == '\\' || c == '"') strEscaped += '\\';
    strEscaped += c;
  }
  return WriteRegistryValueLine("\"Path\"=\"" + strEscaped + "\"");
}

}  // namespace vexa_test
