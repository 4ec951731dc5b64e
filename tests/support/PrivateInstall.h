// A private install of the product for one test: a fresh folder (mode 0700,
// under the system's temporary folder) with sentinel/tavrovexac.dll copied
// in (mode 0755), a registry file naming the folder under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\tavromain.exe
// ("Path"), and VEXAEP_REGISTRY pointing at that file.
//
// The destructor restores VEXAEP_REGISTRY as it was and removes the folder
// with everything in it. Ok() is false when any step of the set-up failed
// (Error() says which). Not thread-safe: create and destroy it on the test's
// main thread, while the module does not read the registry.
#pragma once

#include <string>

namespace vexa_test {

// The two builds of the stand-in bus client library.
enum class EVexacBuild { k1003, k1002 };

// Where the build put that stand-in (build/<preset>/lib[/v1002]/tavrovexac.dll).
std::string VexacBuildPath(EVexacBuild eBuild);

class CPrivateInstall {
 public:
  explicit CPrivateInstall(EVexacBuild eBuild = EVexacBuild::k1003);
  ~CPrivateInstall();
  CPrivateInstall(const CPrivateInstall&) = delete;
  CPrivateInstall& operator=(const CPrivateInstall&) = delete;

  bool Ok() const { return m_strError.empty(); }
  const std::string& Error() const { return m_strError; }

  // The install folder, without a trailing separator.
  const std::string& Folder() const { return m_strFolder; }
  // <folder>/sentinel/tavrovexac.dll, narrow and wide.
  std::string LibraryPath() const;
  std::wstring LibraryPathW() const;
  const std::string& RegistryFile() const { return m_strRegistry; }

  // Rewrites the registry file with one value line under the App Paths key,
  // e.g. "\"Path\"=dword:00000001" or "\"Path\"=\"C:\\\\x\"" (.reg syntax).
  bool WriteRegistryValueLine(const std::string& strLine);
  // Rewrites it with "Path" = strFolder (escaped for the .reg syntax).
  bool WritePathValue(const std::string& strFolder);
  // Rewrites it with strBody after the header line, e.g. another key
  // instead of the App Paths one (on Windows the key is removed first).
  bool WriteRegistryText(const std::string& strBody);

 private:
  std::string m_strError;
  std::string m_strFolder;
  std::string m_strRegistry;
  bool m_bHadRegistryVar = false;
  std::string m_strSavedRegistryVar;
  [[maybe_unused]] void* m_hTurn = nullptr;  // Windows: this install's turn at the one registry
};

}  // namespace vexa_test
