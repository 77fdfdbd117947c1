// CertificateFiles: a throw-away certificate authority made at test time
// (tools/test-certificates) with two server certificates it signs, written as
// PEM files into a TempDir, for local TLS servers that read files and for
// the library's trusted-CA setting.
//
// Everything is new for every object, so nothing secret is kept in the
// repository. Not copyable; the files go with the directory.
#pragma once

#include <string>

#include "TempDir.h"

namespace tesslet_test {

class CertificateFiles {
 public:
  // Makes the CA, one server certificate for IP 127.0.0.1 and DNS localhost,
  // and one for another host only (DNS other.invalid).
  CertificateFiles();
  CertificateFiles(const CertificateFiles&) = delete;
  CertificateFiles& operator=(const CertificateFiles&) = delete;

  const std::string& caFile() const { return caFile_; }
  const std::string& serverCertFile() const { return serverCertFile_; }
  const std::string& serverKeyFile() const { return serverKeyFile_; }
  const std::string& otherHostCertFile() const { return otherHostCertFile_; }
  const std::string& otherHostKeyFile() const { return otherHostKeyFile_; }

 private:
  TempDir dir_;
  std::string caFile_;
  std::string serverCertFile_;
  std::string serverKeyFile_;
  std::string otherHostCertFile_;
  std::string otherHostKeyFile_;
};

}  // namespace tesslet_test
