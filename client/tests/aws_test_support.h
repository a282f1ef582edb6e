#pragma once
// Helpers of the AWS layer's tests: a temporary directory, the test CA and a server certificate for
// 127.0.0.1 (made once per run), and a way to run one coroutine to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ostrel_test_support/http_server.h"
#include "ostrel_test_support/test_certificates.h"

namespace ostrel_client::auth::aws::test_support {

using ostrel_test_support::TestHttpRequest;
using ostrel_test_support::TestHttpResponse;
using ostrel_test_support::TestHttpServer;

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

// Runs `task` on a fresh io_context until it completes and returns its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) {
      failure = error;
    } else {
      result.emplace(std::move(value));
    }
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace ostrel_client::auth::aws::test_support
