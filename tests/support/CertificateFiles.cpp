// CertificateFiles: the CA and server certificates written out as files.
#include "CertificateFiles.h"

#include <fstream>
#include <stdexcept>

#include "TestCertificates.h"

namespace tesslet_test {

namespace {

// Issues fresh certificates and stores them as PEM files whose paths stay fixed for the object's
// life. The constructor names the paths first, then has one authority sign both server
// certificates, so a client trusting that CA accepts either chain.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also leaves the stream in error, so this check covers both steps.
  if (!out) throw std::runtime_error("test certificates: cannot write " + path);
}

}  // namespace

CertificateFiles::CertificateFiles()
    : caFile_(dir_.file("ca.pem")),
      serverCertFile_(dir_.file("server.pem")),
      serverKeyFile_(dir_.file("server-key.pem")),
      otherHostCertFile_(dir_.file("other.pem")),
      otherHostKeyFile_(dir_.file("other-key.pem")) {
  const CertificateAuthority authority;
  authority.writeCertificate(caFile_);
  const KeyAndCertificate local = authority.issueForLocalhost();
  writeText(serverCertFile_, local.certificatePem);
  writeText(serverKeyFile_, local.privateKeyPem);
  // Correctly signed but for another name, so only a host name check can reject it.
  const KeyAndCertificate other = authority.issue("other.invalid", {"DNS:other.invalid"});
  writeText(otherHostCertFile_, other.certificatePem);
  writeText(otherHostKeyFile_, other.privateKeyPem);
}

}  // namespace tesslet_test
