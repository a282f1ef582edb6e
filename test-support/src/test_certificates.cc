/*
 * Creates a throwaway certificate authority and server certificates with OpenSSL for tests. Free
 * and Owned give unique_ptr ownership of OpenSSL objects, and check turns any failed call into a
 * runtime_error. The constructor makes a P-256 key and a self-signed CA certificate. issue then
 * makes a fresh key and a certificate signed by the CA's key, with the given names as subject
 * alternative names, and returns both in PEM. Only the CA's certificate is kept as PEM text; the
 * CA's key stays in Key.
 */
#include "ostrel_test_support/test_certificates.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace ostrel_test_support {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// what names the failed step in the message, such as "test certificate: serial failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {} failed", what));
}

Owned<EVP_PKEY> make_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string to_pem(X509* certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate encoding");
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into the string before the BIO is
  // freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string to_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted: no cipher and no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key encoding");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The issuer in the context lets identifier extensions, such as the authority key identifier,
// refer to the issuer's certificate. Without a config database the value cannot reference config
// sections.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day, not yet signed.
Owned<X509> make_certificate(EVP_PKEY* key, const std::string& common_name) {
  Owned<X509> certificate(X509_new());
  check(certificate != nullptr, "certificate allocation");
  // The value 2 selects X.509 version 3, which extensions require.
  check(X509_set_version(certificate.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16-byte random serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
        "serial");
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
      "subject");
  return certificate;
}

}  // namespace

struct TestCertificateAuthority::Key {
  Owned<EVP_PKEY> key;
  Owned<X509> certificate;
};

TestCertificateAuthority::TestCertificateAuthority() : key_(std::make_unique<Key>()) {
  key_->key = make_key();
  key_->certificate = make_certificate(key_->key.get(), "Ostrel Test CA");
  X509* ca = key_->certificate.get();
  // Issuer equal to subject makes the CA certificate self-signed.
  check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "issuer");
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, key_->key.get(), EVP_sha256()) > 0, "signing the CA");
  certificate_pem_ = to_pem(ca);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

IssuedCertificate TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) const {
  auto key = make_key();
  // The common name is the first DNS name, or "test server" when there is none.
  auto certificate = make_certificate(key.get(), dns_names.empty() ? "test server" : dns_names.front());
  X509* ca = key_->certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca)) == 1, "issuer");
  std::string names;
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  if (!names.empty()) add_extension(certificate.get(), ca, NID_subject_alt_name, names);
  add_extension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), ca, NID_ext_key_usage, "serverAuth");
  // keyid:always relies on the subject key identifier that the constructor put on the CA
  // certificate.
  add_extension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the new key, so the certificate chains to the CA.
  check(X509_sign(certificate.get(), key_->key.get(), EVP_sha256()) > 0, "signing a server certificate");
  return {to_pem(certificate.get()), to_pem(key.get())};
}

}  // namespace ostrel_test_support
