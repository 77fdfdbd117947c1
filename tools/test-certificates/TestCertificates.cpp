// TestCertificates: X.509 certificates built with OpenSSL's API (EC P-256
// keys, SHA-256 signatures, the usual CA and server extensions).
#include "TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace tesslet_test {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so a throw from check also frees whatever the
// smart pointers hold at that point.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Turns an OpenSSL or stream failure into an exception; what names the failed step, so "EC key"
// ends the message when key generation fails.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate failed: ") + what);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// Builds the extension from OpenSSL's text form of its value. The context supplies the
// certificates that computed values such as "hash" and "keyid:always" read.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, at the end because of -1, so the local extension is freed here,
  // before check can throw.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

// An unsigned certificate for key with subject CN commonName, valid from an
// hour ago for two days, with a random serial number.
CertificatePtr makeCertificate(EVP_PKEY* key, const std::string& commonName) {
  CertificatePtr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(certificate.get(), 2) == 1, "version");
  BIGNUM* serial = BN_new();
  check(serial != nullptr && BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "serial");
  // Writes straight into the certificate's own serial field, which the getter exposes without
  // giving up ownership.
  check(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr, "serial");
  BN_free(serial);
  // Both offsets are seconds from now: -3600 tolerates a peer whose clock runs slightly behind,
  // and 2 * 24 * 3600 gives 172800.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600) != nullptr,
        "notAfter");
  check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "common name");
  return certificate;
}

std::string toPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM certificate");
  char* data = nullptr;
  // data points into the memory owned by bio, so the string must copy it before bio is destroyed
  // on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string toPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and callback leave the key unencrypted, so it loads without a passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct CertificateAuthority::Keys {
  KeyPtr key;
  CertificatePtr certificate;
};

// Makes a self-signed certificate: its issuer is its own subject and its own key signs it. Signing
// follows every field and extension because the signature covers them, and the PEM text is taken
// last so that it includes the signature.
CertificateAuthority::CertificateAuthority(const std::string& commonName)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = makeKey();
  keys_->certificate = makeCertificate(keys_->key.get(), commonName);
  X509* certificate = keys_->certificate.get();
  check(X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1, "issuer");
  addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  check(X509_sign(certificate, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
  certificatePem_ = toPem(certificate);
}

// Defaulted here because unique_ptr can delete Keys only where that type is complete.
CertificateAuthority::~CertificateAuthority() = default;

void CertificateAuthority::writeCertificate(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificatePem_;
  // Flushing forces buffered text out, so this one check catches a failed open as well as a failed
  // write.
  check(static_cast<bool>(out.flush()), "writing the CA file");
}

// Each call makes a new key pair and only reads the CA's state.
KeyAndCertificate CertificateAuthority::issue(
    const std::string& commonName, const std::vector<std::string>& subjectAltNames) const {
  KeyPtr key = makeKey();
  CertificatePtr certificate = makeCertificate(key.get(), commonName);
  X509* issuer = keys_->certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer)) == 1, "issuer");
  addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, so it depends on the constructor having added one
  // to the CA certificate.
  addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (!subjectAltNames.empty()) {
    std::string names;
    for (const std::string& name : subjectAltNames) {
      // The comma goes before every name but the first: "DNS:a" and "DNS:b" become "DNS:a,DNS:b".
      // An empty list adds no extension.
      if (!names.empty()) names += ",";
      names += name;
    }
    addExtension(certificate.get(), issuer, NID_subject_alt_name, names);
  }
  // Signed with the CA's key, not the new one, and only once all extensions are in place.
  check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "signing");
  return KeyAndCertificate{toPem(certificate.get()), toPem(key.get())};
}

KeyAndCertificate CertificateAuthority::issueForLocalhost() const {
  return issue("localhost", {"IP:127.0.0.1", "DNS:localhost"});
}

}  // namespace tesslet_test
