// TestCertificates: certificate authorities and server certificates made on
// the spot with OpenSSL, so that tests can run TLS servers on 127.0.0.1
// without any key or certificate stored in the repository.
//
//   tesslet_test::CertificateAuthority ca;            // a fresh CA
//   auto server = ca.issue("localhost", {"IP:127.0.0.1", "DNS:localhost"});
//   ca.writeCertificate(dir.file("ca.pem"));          // for Config::setTrustedCaFile
//   // give server.certificatePem and server.privateKeyPem to the TLS server
//
// Keys are EC P-256; certificates are valid from an hour ago for two days.
// Failures throw std::runtime_error. A CertificateAuthority is immutable
// after construction and may be used from several threads. Not copyable.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tesslet_test {

// A certificate with its private key, both in PEM form.
struct KeyAndCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

class CertificateAuthority {
 public:
  explicit CertificateAuthority(const std::string& commonName = "tesslet test CA");
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // The CA's own certificate.
  const std::string& certificatePem() const { return certificatePem_; }
  // Writes certificatePem() to the file at path.
  void writeCertificate(const std::string& path) const;

  // A server certificate signed by this CA with the given subject common name
  // and subject alternative names in OpenSSL's form ("IP:127.0.0.1",
  // "DNS:localhost").
  KeyAndCertificate issue(const std::string& commonName,
                          const std::vector<std::string>& subjectAltNames) const;

  // The certificate most tests want: CN localhost, IP:127.0.0.1 and DNS:localhost.
  KeyAndCertificate issueForLocalhost() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;  // the CA's key and certificate
  std::string certificatePem_;
};

}  // namespace tesslet_test
