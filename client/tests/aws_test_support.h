#pragma once
// Test peers of the AWS layer: a test CA with a server certificate for 127.0.0.1 made at run time, a
// scripted HTTP(S) server on 127.0.0.1, a temporary directory, and a way to run one coroutine to its end.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrel_client::auth::aws::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `name` inside the directory and returns the full path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, as PEM texts.
struct TestCertificates {
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;

  static const TestCertificates& get();  // made once per test run
  // The file name under which a certificate directory (SSL_CERT_DIR) holds the CA: its subject hash.
  std::string ca_hash_file_name() const;
};

struct FakeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeResponse {
  unsigned status = 200;
  std::string body;
  // Never answer: the connection stays open until the server stops.
  bool hang = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Plain HTTP, or TLS with the test server certificate when `tls`.
  explicit FakeHttpServer(Handler handler, bool tls = false);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // scheme://127.0.0.1:port
  std::string url() const;
  std::vector<FakeRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool tls_;
  std::thread thread_;
};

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
