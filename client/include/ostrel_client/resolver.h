#pragma once
// Turning "host:port" texts into socket addresses: literal parsing without any lookup, and host-name
// resolution behind an interface so that callers can be tested offline with a fake.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_client::resolver {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// A socket address literal: "1.2.3.4:80" or "[::1]:80" (an IPv6 address must be bracketed). No lookup.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port;
};
// Splits "host:port" at its last colon; a bracketed host loses its brackets ("[::1]:80" gives "::1"). An
// empty host is refused, and a text without a port ("host", "host:", "[::1]") is refused as such.
std::expected<HostPort, std::string> split_host_port(std::string_view text);

// The host part of an address that may carry a port: the text up to its last colon, or the address inside
// brackets; the whole text when it has neither.
std::string host_of(std::string_view address);

// The debug form of a socket address: "1.2.3.4:80", "[::1]:80".
std::string to_string(const SocketAddress& address);

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // Blocks the calling thread; the addresses come in the order the resolver gave them.
  virtual std::expected<std::vector<SocketAddress>, std::string> resolve(const HostPort& target) = 0;
  // The same without blocking a worker; a fake may answer inline.
  virtual boost::asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> async_resolve(
      HostPort target);
};

// The system's resolver (getaddrinfo); the awaitable form runs on Asio's resolver thread.
HostResolver& system_resolver();

// "host:port" to its addresses: a socket address literal is taken as it is, anything else is split and
// looked up.
std::expected<std::vector<SocketAddress>, std::string> resolve_host_port(HostResolver& resolver,
                                                                         std::string_view text);

}  // namespace ostrel_client::resolver
