// Makes a throw-away CA and server certificates with the OpenSSL API.
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tesslet_test {

namespace {

// Builds a CA and two server certificates signed by it, all in memory, then writes them as PEM
// files into a temporary directory. The constructor drives the helpers: each certificate gets its
// own fresh key, newCertificate fills and signs it, and the write functions come last. A failure
// that require sees becomes an exception, and the unique_ptr wrappers then free the OpenSSL
// objects.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context gives OpenSSL the certificate itself, from which "hash" derives the subject key
// identifier, so the public key must be set first. X509_add_ext stores a copy, hence the free
// afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for key with the common name, signed by the issuer (itself
// when issuer is null).
Cert newCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                    EVP_PKEY* issuerKey, const char* subjectAltName) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 24 hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tesslet tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer the certificate names itself, so its subject must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // A signed certificate needs a subjectAltName; the CA branch does not read it, so null is fine
    // there.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The signature covers everything set above, so it comes last. X509_sign returns the signature's
  // size, or 0 on failure.
  require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "signing");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  require(file != nullptr, "open certificate file");
  const bool ok = PEM_write_X509(file, cert) == 1;
  // Closed before the check, so that a throw does not leak the file.
  std::fclose(file);
  require(ok, "write certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  require(file != nullptr, "open key file");
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  require(ok, "write key");
}

}  // namespace

TestCertificates::TestCertificates()
    : caFile_(dir_.file("ca.pem")),
      serverCertFile_(dir_.file("server.pem")),
      serverKeyFile_(dir_.file("server-key.pem")),
      otherHostCertFile_(dir_.file("other.pem")),
      otherHostKeyFile_(dir_.file("other-key.pem")) {
  const Key caKey = newKey();
  const Cert ca = newCertificate(caKey.get(), "tesslet test CA", 1, nullptr, nullptr, nullptr);
  const Key serverKey = newKey();
  const Cert server = newCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(),
                                     "IP:127.0.0.1,DNS:localhost");
  const Key otherKey = newKey();
  const Cert other = newCertificate(otherKey.get(), "other.invalid", 3, ca.get(), caKey.get(),
                                    "DNS:other.invalid");
  writeCert(caFile_, ca.get());
  writeCert(serverCertFile_, server.get());
  writeKey(serverKeyFile_, serverKey.get());
  writeCert(otherHostCertFile_, other.get());
  writeKey(otherHostKeyFile_, otherKey.get());
}

}  // namespace tesslet_test
