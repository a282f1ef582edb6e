#pragma once
// A certificate authority made at test time, for real TLS handshakes against test peers: it issues
// server certificates for the names and addresses a test asks for. Nothing is read from or written to disk.

#include <memory>
#include <string>
#include <vector>

namespace ostrel_test_support {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate a client must trust.
  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate valid now, with the given DNS names and IP addresses as subject alternative names.
  IssuedCertificate issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string certificate_pem_;
};

}  // namespace ostrel_test_support
