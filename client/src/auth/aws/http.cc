/*
 * Provides a small HTTP/1.1 client over Boost.Beast coroutines, used by the credential providers
 * to reach metadata, container and STS endpoints. Url::parse splits an http or https URL into
 * scheme, host, port, path and query, and the Url accessors rebuild the parts needed for the Host
 * header, the request target and error messages. HttpClient::send resolves the host, optionally
 * vets every resolved address and connects through the injectable Connector. For https it wraps
 * the socket in TLS using a context built once per client. exchange then writes one request marked
 * Connection: close and reads one size-capped response. Each failure comes back as text prefixed
 * with the method and the URL without its query.
 */
#include "ostrel_client/auth/aws/http.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <filesystem>

namespace ostrel_client::auth::aws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Where Linux distributions and macOS keep their bundle of trusted roots.
constexpr const char* PLATFORM_BUNDLES[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // macOS, Alpine
};

// Caps a response body at 1 MiB; the parser's body limit makes a larger body fail the read instead
// of being accepted.
constexpr std::size_t MAXIMUM_BODY = 1024 * 1024;

// Takes the oldest queued OpenSSL error, then empties the queue so that later calls do not pick up
// stale entries.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Loads the trust roots; the text of the failure otherwise.
std::string load_trust_roots(asio::ssl::context& context, const Environment& environment) {
  // When either SSL_CERT_FILE or SSL_CERT_DIR is set, only those locations are used and the
  // platform bundles are never tried, so a bad setting is reported rather than silently replaced.
  const auto file = environment.get("SSL_CERT_FILE");
  const auto directory = environment.get("SSL_CERT_DIR");
  if (file || directory) {
    if (SSL_CTX_load_verify_locations(context.native_handle(), file ? file->c_str() : nullptr,
                                      directory ? directory->c_str() : nullptr) != 1) {
      return fmt::format("could not load trust roots from SSL_CERT_FILE/SSL_CERT_DIR: {}",
                         openssl_error_text());
    }
    // An empty string means success; tls_context tests the result with empty().
    return {};
  }
  std::error_code ignored;
  // The first bundle that exists and loads wins. A bundle that exists but fails to load leaves
  // errors queued, and the search moves on to the next one.
  for (const char* bundle : PLATFORM_BUNDLES) {
    if (std::filesystem::exists(bundle, ignored) &&
        SSL_CTX_load_verify_locations(context.native_handle(), bundle, nullptr) == 1) {
      return {};
    }
  }
  // Clears the errors left by bundles that failed to load, so openssl_error_text later reports
  // only fresh ones.
  ERR_clear_error();
  return "no certificate bundle found (set SSL_CERT_FILE or SSL_CERT_DIR)";
}

template <class Stream>
asio::awaitable<std::expected<HttpResponse, std::string>> exchange(Stream& stream, const HttpRequest& request,
                                                                   const std::string& what) {
  // Version 11 is HTTP/1.1; the target is the path plus any query.
  bhttp::request<bhttp::string_body> message(bhttp::string_to_verb(request.method), request.url.target(), 11);
  message.set(bhttp::field::host, request.url.authority());
  // Each connection carries exactly one request; send opens a new connection every time.
  message.set(bhttp::field::connection, "close");
  // set replaces an existing field, so a caller header overrides Host or Connection, and a later
  // duplicate name replaces an earlier one.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = request.body;
  // Fills in the payload headers from the body just assigned, so it must run after the body is
  // set.
  message.prepare_payload();

  beast::error_code error;
  co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::unexpected(fmt::format("{}: could not send the request: {}", what, error.message()));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(MAXIMUM_BODY);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return std::unexpected(fmt::format("{}: could not read the response: {}", what, error.message()));
  // Only the status and the body are kept; the response headers are dropped.
  HttpResponse response;
  response.status = parser.get().result_int();
  response.body = std::move(parser.get().body());
  co_return response;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("missing scheme");
  url.scheme = std::string(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(fmt::format("unsupported scheme '{}'", url.scheme));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'; when none occurs, the whole remainder is the
  // authority and rest becomes empty.
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("user information is not supported");

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unterminated IPv6 address");
    // The brackets are stripped from the stored host, and authority() restores them.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("empty host");
  url.host = std::string(host);
  url.port = url.scheme == "https" ? 443 : 80;
  // A trailing colon with nothing after it still goes through from_chars, which fails on empty
  // input, so "host:" is an invalid port and does not fall back to the default.
  if (!port.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Rejects non-digits, trailing characters, 0 and anything above 65535.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected("invalid port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos)
    rest = rest.substr(0, fragment);
  const auto question = rest.find('?');
  url.path = std::string(rest.substr(0, question));
  // A URL with no path gets "/" as its path.
  if (url.path.empty()) url.path = "/";
  if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
  return url;
}

// A host containing a colon is an IPv6 literal stored without brackets, so the brackets are put
// back. The port appears only when it differs from the scheme's default: http on 8080 gives
// "host:8080", while https on 443 gives "host".
std::string Url::authority() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string out = ipv6 ? "[" + host + "]" : host;
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  if (!default_port) out += ":" + std::to_string(port);
  return out;
}

// send builds its error prefix from this, so query strings never appear in messages.
std::string Url::without_query() const {
  return scheme + "://" + authority() + path;
}

std::string Url::target() const {
  return query.empty() ? path : path + "?" + query;
}

std::string Url::to_string() const {
  return query.empty() ? without_query() : without_query() + "?" + query;
}

namespace {

asio::awaitable<beast::error_code> connect_tcp(beast::tcp_stream& stream,
                                               const asio::ip::tcp::resolver::results_type& endpoints) {
  beast::error_code error;
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

}  // namespace

// A null connector falls back to connect_tcp, which tries the resolved endpoints with a plain TCP
// connect.
HttpClient::HttpClient(Environment environment, Connector connect)
    : environment_(std::move(environment)),
      connect_(connect ? std::move(connect) : Connector(&connect_tcp)) {}

// Built on the first https request and never rebuilt. If loading the roots fails, tls_ stays null
// and tls_error_ keeps the text, so every later call returns null with that same error.
// std::call_once makes concurrent first calls build the context only once.
asio::ssl::context* HttpClient::tls_context() {
  std::call_once(tls_once_, [this] {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    // Requires TLS 1.2 or later together with peer verification.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    tls_error_ = load_trust_roots(*context, environment_);
    if (tls_error_.empty()) tls_ = std::move(context);
  });
  return tls_.get();
}

HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest request,
                                                                           HttpOptions options) {
  const std::string what = fmt::format("{} {}", request.method, request.url.without_query());
  const bool tls = request.url.scheme == "https";
  asio::ssl::context* context = tls ? tls_context() : nullptr;
  // TLS setup failure is reported before the method check and before any network activity.
  if (tls && context == nullptr) co_return std::unexpected(fmt::format("{}: {}", what, tls_error_));
  if (bhttp::string_to_verb(request.method) == bhttp::verb::unknown) {
    co_return std::unexpected(fmt::format("{}: unknown method", what));
  }

  auto executor = co_await asio::this_coro::executor;
  // One deadline bounds name lookup, connect and, through the tcp stream's expiry, the handshake,
  // write and read. options.timeout is therefore a total for the whole request, not a limit per
  // step.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  // Name lookup runs under the same deadline: a timer cancels it.
  beast::error_code error;
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer lookup_timer(executor, deadline);
  // The handler runs with no error only when the deadline passes. It then cancels the pending
  // lookup, which completes with operation_aborted and is reported below as "timed out".
  lookup_timer.async_wait([&resolver](beast::error_code timer_error) {
    if (!timer_error) resolver.cancel();
  });
  auto endpoints = co_await resolver.async_resolve(request.url.host, std::to_string(request.url.port),
                                                   asio::redirect_error(asio::use_awaitable, error));
  // Stops the timer once the lookup ends; its handler then sees an error and leaves the resolver
  // alone.
  lookup_timer.cancel();
  if (error) {
    co_return std::unexpected(
        fmt::format("{}: could not resolve {}: {}", what, request.url.host,
                    error == asio::error::operation_aborted ? "timed out" : error.message()));
  }
  // Every resolved address must pass. A single refused address fails the request before any
  // connection is attempted, even when the other addresses are allowed.
  if (options.allow_address) {
    for (const auto& entry : endpoints) {
      if (!options.allow_address(entry.endpoint().address())) {
        co_return std::unexpected(
            fmt::format("{}: address {} is not allowed", what, entry.endpoint().address().to_string()));
      }
    }
  }

  beast::tcp_stream tcp(executor);
  // The expiry stays in force for all later operations on this stream, including those made
  // through the TLS stream that wraps it.
  tcp.expires_at(deadline);
  error = co_await connect_(tcp, endpoints);
  if (error) co_return std::unexpected(fmt::format("{}: could not connect: {}", what, error.message()));
  // The request goes out in more than one write: without this, Nagle's algorithm meets delayed ACKs.
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), error);

  if (!tls) {
    auto response = co_await exchange(tcp, request, what);
    co_return response;
  }

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *context);
  // Server name indication carries host names only, never address literals.
  beast::error_code not_an_address;
  // Only the error matters here: a failed parse means the host is a name, not an address literal.
  asio::ip::make_address(request.url.host, not_an_address);
  if (not_an_address && SSL_set_tlsext_host_name(stream.native_handle(), request.url.host.c_str()) != 1) {
    co_return std::unexpected(
        fmt::format("{}: could not set the server name: {}", what, openssl_error_text()));
  }
  // The peer certificate must match the host; together with verify_peer, a certificate check
  // failure makes the handshake fail.
  stream.set_verify_callback(asio::ssl::host_name_verification(request.url.host));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(fmt::format("{}: TLS handshake failed: {}", what, error.message()));
  auto response = co_await exchange(stream, request, what);
  co_return response;
}

}  // namespace ostrel_client::auth::aws
