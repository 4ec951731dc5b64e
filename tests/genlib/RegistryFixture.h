// A temporary .reg file named by VEXAEP_REGISTRY for the duration of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/vexa_reg_XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_strDir = szDir;
    m_strFile = m_strDir + "/registry.reg";
    const char* pszOld = getenv("VEXAEP_REGISTRY");
    m_bHadOld = pszOld != nullptr;
    if (m_bHadOld) m_strOld = pszOld;
    setenv("VEXAEP_REGISTRY", m_strFile.c_str(), 1);
  }
  void TearDown() override {
    if (m_bHadOld) {
      setenv("VEXAEP_REGISTRY", m_strOld.c_str(), 1);
    } else {
      unsetenv("VEXAEP_REGISTRY");
    }
    unlink(m_strFile.c_str());
    rmdir(m_strDir.c_str());
  }

  // Writes the file; bHeader puts the regedit header line first.
  void Write(const std::string& strBody, bool bHeader = true) {
    std::ofstream out(m_strFile, std::ios::binary | std::ios::trunc);
    if (bHeader) out << "Windows Registry Editor Version 5.00\r\n\r\n";
    out << strBody;
    out.close();
    // Whatever the umask: a registry file others may write is not read.
    ASSERT_EQ(0, chmod(m_strFile.c_str(), 0644));
  }

  std::string m_strDir;
  std::string m_strFile;

 private:
  bool m_bHadOld = false;
  std::string m_strOld;
};
