// Helpers of the logging tests: a private application-data folder, the
// folder of the test executable, and the stand-in logging library's test
// control reached through the library the module has loaded.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TraceKitCtl.h"

namespace diag_test {

// '\\' as '/', so paths of either platform compare.
inline std::string Slashed(std::string str) {
  for (char& c : str)
    if (c == '\\') c = '/';
  return str;
}

#ifdef _WIN32
// Windows: the user's application-data folder is the "AppData" value of
// HKEY_CURRENT_USER's User Shell Folders, which SHGetFolderPathW reads on
// every call. While the object lives it names a fresh temporary folder; the
// process holds the test programs' turn at the registry meanwhile (as the
// private install does), since every process shares that value.
class PrivateAppData {
 public:
  PrivateAppData() {
    m_hTurn = CreateMutexExW(nullptr, L"Local\\VexaTestRegistryTurn", 0, SYNCHRONIZE);
    if (m_hTurn != nullptr) WaitForSingleObject(m_hTurn, INFINITE);
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    std::string strTemplate = std::string(szTemp) + "vexa-diag-XXXXXX";
    m_path = mkdtemp(&strTemplate[0]) != nullptr ? Slashed(strTemplate) : "";
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      &m_hKey) != ERROR_SUCCESS)
      m_hKey = nullptr;
    m_cbSaved = sizeof(m_szSaved);
    m_bSaved = m_hKey != nullptr &&
               RegQueryValueExW(m_hKey, L"AppData", nullptr, &m_dwSavedType,
                                reinterpret_cast<BYTE*>(m_szSaved), &m_cbSaved) == ERROR_SUCCESS;
    std::wstring ws(strTemplate.begin(), strTemplate.end());
    if (m_hKey != nullptr && !m_path.empty())
      RegSetValueExW(m_hKey, L"AppData", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(ws.c_str()),
                     static_cast<DWORD>((ws.size() + 1) * sizeof(wchar_t)));
  }
  ~PrivateAppData() {
    if (m_hKey != nullptr) {
      if (m_bSaved)
        RegSetValueExW(m_hKey, L"AppData", 0, m_dwSavedType,
                       reinterpret_cast<const BYTE*>(m_szSaved), m_cbSaved);
      else
        RegDeleteValueW(m_hKey, L"AppData");
      RegCloseKey(m_hKey);
    }
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    if (m_hTurn != nullptr) {
      ReleaseMutex(m_hTurn);
      CloseHandle(m_hTurn);
    }
  }
  PrivateAppData(const PrivateAppData&) = delete;
  PrivateAppData& operator=(const PrivateAppData&) = delete;
  const std::string& Path() const { return m_path; }
  std::string LogFolder() const { return m_path + "/Tavro/tavroscan"; }

 private:
  static constexpr const wchar_t* kShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  std::string m_path;
  HANDLE m_hTurn = nullptr;
  HKEY m_hKey = nullptr;
  bool m_bSaved = false;
  DWORD m_dwSavedType = 0;
  wchar_t m_szSaved[MAX_PATH] = {};
  DWORD m_cbSaved = 0;
};
#else
// XDG_DATA_HOME points at a fresh temporary folder while the object lives,
// so that log files never land in the user's own folders.
class PrivateAppData {
 public:
  PrivateAppData() {
    char szTemplate[] = "/tmp/vexa-diag-XXXXXX";
    m_path = mkdtemp(szTemplate) != nullptr ? szTemplate : "";
    setenv("XDG_DATA_HOME", m_path.c_str(), 1);
  }
  ~PrivateAppData() {
    unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }
  std::string LogFolder() const { return m_path + "/Tavro/tavroscan"; }

 private:
  std::string m_path;
};
#endif

// Standard output goes to /dev/null while the object lives.
class StdoutToNull {
 public:
  StdoutToNull() {
    fflush(stdout);
    m_saved = dup(1);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToNull() {
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int m_saved;
};

inline std::string ExePath() {
  char sz[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
  return n > 0 ? std::string(sz, static_cast<size_t>(n)) : std::string();
}
inline std::string ExeDir() { return std::filesystem::path(ExePath()).parent_path().string(); }
inline std::string ExeName() { return std::filesystem::path(ExePath()).filename().string(); }
inline std::string LibraryNextToExe() { return ExeDir() + "/tracekit.dll"; }

// True while the process has the library at that path loaded.
inline bool IsLibraryLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// A handle of the test's own on the stand-in: either taken on the library
// the module already loaded (bLoadIfMissing false) or loading it first so
// that failures can be set up before the module starts.
class TraceKitControl {
 public:
  explicit TraceKitControl(const std::string& path, bool bLoadIfMissing)
      : m_h(dlopen(path.c_str(), RTLD_NOW | (bLoadIfMissing ? 0 : RTLD_NOLOAD))) {}
  ~TraceKitControl() {
    if (m_h != nullptr) {
      Fn<PFN_TRACEKITCTL_RESET>("TraceKitCtl_Reset")();
      dlclose(m_h);
    }
  }
  TraceKitControl(const TraceKitControl&) = delete;
  TraceKitControl& operator=(const TraceKitControl&) = delete;

  bool Loaded() const { return m_h != nullptr; }
  template <class F>
  F Fn(const char* pszName) const {
    return reinterpret_cast<F>(dlsym(m_h, pszName));
  }
  LONG Count(const char* pszName) const { return Fn<PFN_TRACEKITCTL_COUNT>(pszName)(); }
  std::vector<TRACEKIT_SETTING> Settings() const {
    std::vector<TRACEKIT_SETTING> settings(32);
    LONG n = Fn<PFN_TRACEKITCTL_GETSETTINGS>("TraceKitCtl_GetSettings")(settings.data(), 32);
    settings.resize(static_cast<size_t>(n < 32 ? n : 32));
    return settings;
  }
  std::string LogFile() const {
    char sz[PATH_MAX] = {};
    Fn<PFN_TRACEKITCTL_GETLOGFILE>("TraceKitCtl_GetLogFile")(sz, sizeof(sz));
    return sz;
  }

 private:
  void* m_h;
};

// Waits for a condition with a deadline; true when it held in time.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace diag_test
