/*
 * Makes certificates by running openssl through the shell in the test's folder, and writes a
 * nats-server configuration for each server certificate. Make's steps build on each other: the CAs
 * come first, since ca.pem signs the certificates that follow. The first failure ends Make with
 * m_strError set and leaves the files made so far.
 */
#include "TlsFiles.h"

#include <stdlib.h>

#include <fstream>

namespace vexa_e2e {

namespace {

// Single quotes for the shell; the folders of the tests hold none.
std::string Quoted(const std::string& str) { return "'" + str + "'"; }

// -nodes leaves the keys without a passphrase, so neither openssl nor the server has to ask for
// one.
const char kNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

// strCommand must be a single command, because the redirection binds only to the last one in the
// line. Each run overwrites openssl.log.
bool CTlsFiles::Run(const std::string& strCommand) {
  std::string strLine = "cd " + Quoted(m_strFolder) + " && " + strCommand + " >openssl.log 2>&1";
  if (system(strLine.c_str()) == 0) return true;
  std::ifstream log(Path("openssl.log"));
  std::string strLog((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  m_strError = "openssl failed: " + strCommand + "\n" + strLog;
  return false;
}

bool CTlsFiles::Make(const std::string& strFolder) {
  m_strFolder = strFolder;
  m_strError.clear();
  for (const char* pszCa : {"ca", "other-ca"}) {
    std::string strCa = pszCa;
    if (!Run(std::string("openssl req -x509 ") + kNewKey + " -keyout " + strCa + "-key.pem -out " +
             strCa + ".pem -days 3 -subj '/CN=vexaep test " + strCa +
             "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"))
      return false;
  }
  const struct {
    const char* pszName;
    const char* pszSubject;
    const char* pszNames;
  } certs[] = {{"server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"},
               {"elsewhere", "other.example", "DNS:other.example,IP:10.9.8.7"}};
  for (const auto& c : certs) {
    std::string strName = c.pszName;
    {
      // The inner block closes the stream, so the extension file is written out before openssl
      // reads it.
      std::ofstream ext(Path(strName + ".ext"));
      ext << "subjectAltName=" << c.pszNames << "\n";
      if (!ext) {
        m_strError = "cannot write " + Path(strName + ".ext");
        return false;
      }
    }
    // The request carries only the subject; the alternative names enter at signing, through
    // -extfile.
    if (!Run(std::string("openssl req ") + kNewKey + " -keyout " + strName + "-key.pem -out " +
             strName + ".csr -subj '/CN=" + c.pszSubject + "'") ||
        !Run("openssl x509 -req -in " + strName + ".csr -CA ca.pem -CAkey ca-key.pem " +
             "-CAcreateserial -days 3 -extfile " + strName + ".ext -out " + strName + ".pem"))
      return false;
    std::ofstream conf(Path("nats-" + strName + ".conf"));
    conf << "tls {\n  cert_file: \"" << Path(strName + ".pem") << "\"\n  key_file: \""
         << Path(strName + "-key.pem") << "\"\n}\n";
    if (!conf) {
      m_strError = "cannot write " + Path("nats-" + strName + ".conf");
      return false;
    }
  }
  return true;
}

// strCert must be a name Make used: "server" gives -c and the folder's nats-server.conf.
std::vector<std::string> CTlsFiles::ServerArgs(const std::string& strCert) const {
  return {"-c", Path("nats-" + strCert + ".conf")};
}

}  // namespace vexa_e2e
