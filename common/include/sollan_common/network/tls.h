#pragma once
// The TLS client side of data connections: one configuration per client, shared by all its connections
// (TLS 1.3 and 1.2, TLS_AES_128_GCM_SHA256 offered first, the compiled-in public root certificates, no
// client certificate, no ALPN, key logging to SSLKEYLOGFILE), and the handshake that verifies the server's
// name. OpenSSL through Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sollan_common/network/error.h"

namespace sollan_common::network {

struct CipherSuite {
  std::uint16_t id;  // the IANA suite code, 0x1301 for TLS_AES_128_GCM_SHA256
  std::string name;  // OpenSSL's name
  bool tls13;
  bool operator==(const CipherSuite&) const = default;
};

// The suites a client offers, in order.
struct CryptoProvider {
  std::vector<CipherSuite> cipher_suites;
};

// OpenSSL's default suites with TLS_AES_128_GCM_SHA256 moved to the front; the others keep their order.
CryptoProvider generate_default_provider();

// Immutable once made; shared by reference among the connections of one client.
class TlsClientConfig {
 public:
  // Trusts the compiled-in public root certificates.
  static std::shared_ptr<const TlsClientConfig> create();
  // Trusts only the certificates of `roots_pem` (a seam for tests with a certificate authority of their own).
  static std::shared_ptr<const TlsClientConfig> create_with_roots(std::string_view roots_pem);

  // Asio's streams take the context by non-const reference; they only read it once it is set up.
  boost::asio::ssl::context& context() const { return context_; }

  explicit TlsClientConfig(boost::asio::ssl::context context) : context_(std::move(context)) {}

 private:
  mutable boost::asio::ssl::context context_;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Why a TLS handshake failed; its debug form goes into the connection error's text.
struct TlsError {
  std::string message;                // the TLS library's or the socket's text
  std::optional<std::string> verify;  // why the server's certificate was refused, when it was
  friend void debug_fmt(std::string& out, const TlsError& error);
};

// Whether `name` can be verified as a DNS name: ASCII labels of letters, digits, '-' and '_', not all
// numeric at the end (that is an address), at most 253 bytes.
bool is_valid_dns_name(std::string_view name);

// Runs the client handshake over a connected socket, with SNI and verification of the certificate chain
// and of `server_name`. Errors are ConnectionFailed: "Invalid DNS name for TLS: {}" and
// "TLS failure when connecting to {} (as server_domain={}): {:?}".
boost::asio::awaitable<std::expected<TlsStream, NetworkError>> connect_tls(
    boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
    std::shared_ptr<const TlsClientConfig> config, std::string_view server_name);

}  // namespace sollan_common::network
