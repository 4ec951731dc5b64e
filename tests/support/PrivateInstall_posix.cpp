/*
 * Sets up the install in steps that depend on each other: folder, library, registry file, then the
 * environment variable. The first failure stores a message in m_strError and ends the constructor
 * early, and the destructor copes with whatever stage was reached. The three registry writers form
 * a chain that ends in WriteRegistryText, which replaces the whole file.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "PrivateInstall.h"

namespace vexa_test {

namespace fs = std::filesystem;

std::string VexacBuildPath(EVexacBuild eBuild) {
  std::string strDir = VEXA_TEST_SUPPORT_LIB_DIR;
  if (eBuild == EVexacBuild::k1002) strDir += "/v1002";
  return strDir + "/tavrovexac.dll";
}

CPrivateInstall::CPrivateInstall(EVexacBuild eBuild) {
  // The text is copied because a later setenv may invalidate getenv's pointer; the flag tells an
  // unset variable from an empty one.
  const char* pszSaved = getenv("VEXAEP_REGISTRY");
  m_bHadRegistryVar = pszSaved != nullptr;
  if (pszSaved != nullptr) m_strSavedRegistryVar = pszSaved;

  std::error_code ec;
  std::string strTemplate = (fs::temp_directory_path(ec) / "vexa-install-XXXXXX").string();
  if (ec) strTemplate = "/tmp/vexa-install-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards strTemplate holds the real folder name.
  if (mkdtemp(&strTemplate[0]) == nullptr) {
    m_strError = "mkdtemp failed";
    return;
  }
  m_strFolder = strTemplate;  // mkdtemp makes it 0700
  fs::path sentinel = fs::path(m_strFolder) / "sentinel";
  fs::create_directory(sentinel, ec);
  // Set explicitly because the umask may have narrowed the mode at creation. Each step runs only
  // while ec is clear, so the message below names the first error.
  if (!ec) chmod(sentinel.c_str(), 0755);
  if (!ec) fs::copy_file(VexacBuildPath(eBuild), sentinel / "tavrovexac.dll", ec);
  if (ec) {
    m_strError = "cannot install the library: " + ec.message();
    return;
  }
  chmod((sentinel / "tavrovexac.dll").c_str(), 0755);

  m_strRegistry = m_strFolder + "/registry.reg";
  if (!WritePathValue(m_strFolder)) {
    m_strError = "cannot write the registry file";
    return;
  }
  // Comes last, so a failed set-up leaves the environment as it was.
  setenv("VEXAEP_REGISTRY", m_strRegistry.c_str(), 1);
}

CPrivateInstall::~CPrivateInstall() {
  if (m_bHadRegistryVar)
    setenv("VEXAEP_REGISTRY", m_strSavedRegistryVar.c_str(), 1);
  else
    unsetenv("VEXAEP_REGISTRY");
  // Empty when mkdtemp failed, and then there is nothing to remove. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
  if (!m_strFolder.empty()) {
    std::error_code ec;
    fs::remove_all(m_strFolder, ec);
  }
}

std::string CPrivateInstall::LibraryPath() const {
  return m_strFolder + "/sentinel/tavrovexac.dll";
}

std::wstring CPrivateInstall::LibraryPathW() const {
  std::string strPath = LibraryPath();
  return std::wstring(strPath.begin(), strPath.end());  // the folder name is ASCII
}

bool CPrivateInstall::WriteRegistryValueLine(const std::string& strLine) {
  return WriteRegistryText(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
      "Paths\\tavromain.exe]\r\n" +
      strLine + "\r\n");
}

bool CPrivateInstall::WriteRegistryText(const std::string& strBody) {
  std::ofstream out(m_strRegistry, std::ios::trunc);
  out << "Windows Registry Editor Version 5.00\r\n\r\n" << strBody;
  // Closing first flushes the buffer, so that a failed write shows up in fail().
  out.close();
  // Whatever the umask: a registry file others may write is not read.
  return !out.fail() && chmod(m_strRegistry.c_str(), 0644) == 0;
}

bool CPrivateInstall::WritePathValue(const std::string& strFolder) {
  std::string strEscaped;
  for (char c : strFolder) {
    // Backslash and quote are special inside a .reg string: C:\x is written as C:\\x.
    if (c == '\\' || c == '"') strEscaped += '\\';
    strEscaped += c;
  }
  return WriteRegistryValueLine("\"Path\"=\"" + strEscaped + "\"");
}

}  // namespace vexa_test
