/*
 * Implements the AWS tests' helpers: a temporary directory removed with its owner, one test CA and
 * one server certificate it issues, both built on first use and shared by the whole process, and
 * the subject-hash file name OpenSSL expects in a hashed certificate directory.
 */
#include "aws_test_support.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace ostrel_client::auth::aws::test_support {

TempDir::TempDir() {
  std::random_device random;
  // The random suffix keeps the directories of separate test processes apart.
  path_ = std::filesystem::temp_directory_path() / ("ostrel-aws-test-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const auto file = path_ / name;
  // A name may contain subdirectories, so its parents are created first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
  return file.string();
}

const ostrel_test_support::TestCertificateAuthority& test_ca() {
  // A function-local static is built once, thread-safely, on first use, so every test shares one
  // CA and the server certificate is always signed by it.
  static const ostrel_test_support::TestCertificateAuthority authority;
  return authority;
}

const ostrel_test_support::IssuedCertificate& server_certificate() {
  static const ostrel_test_support::IssuedCertificate certificate =
      test_ca().issue({"localhost"}, {"127.0.0.1"});
  return certificate;
}

std::string hash_file_name(const std::string& certificate_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  // Throws when the text holds no PEM certificate.
  if (!certificate) throw std::runtime_error("not a PEM certificate");
  char name[16];
  // At least eight lowercase hex digits plus ".0", the suffix of the first certificate with that
  // hash; snprintf truncates to the 16-byte buffer.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  return name;
}

}  // namespace ostrel_client::auth::aws::test_support
