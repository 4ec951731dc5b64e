// TLS material of one test, made by openssl (the distribution's program) in
// a folder the test names, and the nats-server arguments for a server that
// speaks only TLS with one of its certificates:
//   ca.pem          the test's CA
//   other-ca.pem    a second CA, which signed none of these
//   server.pem      signed by ca.pem for 127.0.0.1 and localhost
//   elsewhere.pem   signed by ca.pem for other.example and 10.9.8.7 only
// (each certificate with its key in <name>-key.pem), valid for a few days.
// The keys are made afresh each time and never leave the folder.
#pragma once

#include <string>
#include <vector>

namespace vexa_e2e {

class CTlsFiles {
 public:
  // false with Error() set when openssl is missing or fails.
  bool Make(const std::string& strFolder);
  const std::string& Error() const { return m_strError; }

  // The path of one of the files above.
  std::string Path(const std::string& strName) const { return m_strFolder + "/" + strName; }
  // Arguments for CNatsServer::Start: a configuration file whose tls block
  // names strCert ("server" or "elsewhere") and its key.
  std::vector<std::string> ServerArgs(const std::string& strCert) const;

 private:
  bool Run(const std::string& strCommand);

  std::string m_strFolder;
  std::string m_strError;
};

}  // namespace vexa_e2e
