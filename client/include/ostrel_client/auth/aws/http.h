#pragma once
// The small HTTP(S) client of the AWS layer: one request per connection, a deadline over the whole exchange
// (so a machine outside the cloud gives up on the metadata address quickly), TLS with peer and host-name
// verification against SSL_CERT_FILE / SSL_CERT_DIR or the platform's certificate bundle. Error texts name
// the URL without its query: a presigned query is a secret.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/auth/aws/config.h"

namespace boost::asio::ssl {
class context;
}

namespace ostrel_client::auth::aws {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string path;   // at least "/"
  std::string query;  // without "?"

  // Accepts http and https URLs with an optional port, path and query; no user information.
  static std::expected<Url, std::string> parse(std::string_view text);

  // The Host header: the host, bracketed for IPv6, with ":port" unless it is the scheme's default.
  std::string authority() const;
  // scheme://authority/path: the form that error texts may show.
  std::string without_query() const;
  // The request target: path, then "?" and the query when there is one.
  std::string target() const;
  std::string to_string() const;
};

struct HttpRequest {
  std::string method;
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

struct HttpOptions {
  // Bounds the whole exchange: name lookup, connect, TLS handshake, write and read.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // When set, every address the host resolves to must pass, or nothing is sent.
  std::function<bool(const boost::asio::ip::address&)> allow_address;
};

// How an exchange reaches its server: `stream` (its expiry already set to the exchange's deadline) connects
// to the first of `endpoints` that accepts, after the addresses passed the request's checks. The default
// opens a TCP connection; tests put a recorder in its place, so that nothing reaches the network.
using Connector = std::function<boost::asio::awaitable<boost::system::error_code>(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints)>;

class HttpClient {
 public:
  // The trust roots are loaded on the first https request; when that fails, every https request fails
  // with the reason and http still works.
  explicit HttpClient(Environment environment, Connector connect = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is a response; only a failure to exchange is an error (its text names method and URL).
  boost::asio::awaitable<std::expected<HttpResponse, std::string>> send(HttpRequest request,
                                                                        HttpOptions options);

 private:
  // The TLS context once it was made, else null with the reason in `tls_error_`.
  boost::asio::ssl::context* tls_context();

  Environment environment_;
  Connector connect_;
  std::once_flag tls_once_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::string tls_error_;
};

}  // namespace ostrel_client::auth::aws
