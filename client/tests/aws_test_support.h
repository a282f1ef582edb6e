#pragma once
// Helpers of the AWS layer's tests: a temporary directory, and the test CA and a server certificate for
// 127.0.0.1 (made once per run).

#include <filesystem>
#include <string>

#include "ostrel_test_support/http_server.h"
#include "ostrel_test_support/run.h"
#include "ostrel_test_support/test_certificates.h"

namespace ostrel_client::auth::aws::test_support {

using ostrel_test_support::TestHttpRequest;
using ostrel_test_support::TestHttpResponse;
using ostrel_test_support::TestHttpServer;
using ostrel_test_support::run;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `name` inside the directory and returns the full path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

const ostrel_test_support::TestCertificateAuthority& test_ca();
// A certificate for 127.0.0.1 and localhost, issued by `test_ca()`.
const ostrel_test_support::IssuedCertificate& server_certificate();
// The file name under which a certificate directory (SSL_CERT_DIR) holds a CA: its subject hash.
std::string hash_file_name(const std::string& certificate_pem);

}  // namespace ostrel_client::auth::aws::test_support
