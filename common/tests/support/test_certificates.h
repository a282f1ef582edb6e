/*
 * Builds, with OpenSSL, a self-signed P-256 authority and a server certificate that it signs, then
 * exports both certificates and the server key as PEM text. The detail helpers do the steps:
 * new_key makes a key, new_certificate fills in name, validity, public key and the first
 * extensions, add_extension appends more, and sign comes last because the signature covers
 * everything added before it. Each failure that the helpers check is turned into a
 * std::runtime_error by check.
 */
#pragma once
// Certificates made at test time with OpenSSL's C API: a certificate authority and a server certificate it
// signed for given DNS names, in PEM form, for TLS servers of tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sollan_common::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};

namespace detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject both go into the context: the hash subject key identifier reads the
  // subject's public key, and keyid:always reads the issuer's subject key identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
  // X509_add_ext stored a copy, so this one is freed here.
  X509_EXTENSION_free(extension);
}

// Self-signed authority when `issuer` is null; the caller signs.
inline Certificate new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, long serial) {
  Certificate certificate(X509_new(), &X509_free);
  X509* raw = certificate.get();
  // The version value 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(raw, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial);
  // Offsets in seconds from the current time.
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 86400);
  check(X509_set_pubkey(raw, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(raw);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // A self-signed authority names itself as its issuer.
  check(X509_set_issuer_name(raw, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  X509* signer = issuer != nullptr ? issuer : raw;
  if (issuer == nullptr) {
    add_extension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Added only after the public key is set, since the hash is taken from it; the server's
  // authority key identifier later copies the authority's identifier.
  add_extension(raw, signer, NID_subject_key_identifier, "hash");
  return certificate;
}

inline void sign(X509* certificate, EVP_PKEY* key) {
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

template <class Write>
std::string to_pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio), "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The string copies the text out of the memory BIO before the BIO and its buffer are freed.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace detail

// A fresh authority and a server certificate for `dns_names`, valid from an hour ago for a day.
inline TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
  using namespace detail;
  Key ca_key = new_key();
  Certificate ca = new_certificate("Test Authority", ca_key.get(), nullptr, 1);
  sign(ca.get(), ca_key.get());

  Key server_key = new_key();
  // dns_names must not be empty: its first name becomes the common name.
  Certificate server = new_certificate(dns_names.front().c_str(), server_key.get(), ca.get(), 2);
  std::string names;
  // For {"a", "b"} this builds DNS:a,DNS:b.
  for (const std::string& dns_name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns_name;
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
  add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, after every extension has been added, so the signature covers
  // them all.
  sign(server.get(), ca_key.get());

  return TestCertificates{
      to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()) == 1; }),
      to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()) == 1; }),
      to_pem([&](BIO* bio) {
        // The key is written unencrypted: no cipher and no passphrase.
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      }),
  };
}

}  // namespace sollan_common::testing
