/*
 * Turns host:port text into socket addresses, either by parsing an IP literal directly or by
 * handing a host name to a HostResolver. resolve_host_port is the entry point: it tries
 * parse_socket_address first and falls back to split_host_port plus resolver.resolve, so literals
 * never reach a resolver. SystemResolver is the implementation behind system_resolver, and it uses
 * Boost.Asio's TCP resolver for both the blocking and the coroutine path.
 */
#include "ostrel_client/resolver.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

namespace ostrel_client::resolver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts only a whole decimal number in 0..65535. Empty text, trailing characters such as "80x"
// and values such as "70000", which from_chars reports as out of range, all fail.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end) return std::unexpected("invalid port value");
  return port;
}

constexpr std::string_view invalid_address = "invalid socket address syntax";
constexpr std::string_view missing_port = "the port is missing (expected host:port, or [address]:port for IPv6)";

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    // The first "]:" ends the address, and the port is whatever follows those two characters.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(std::string(invalid_address));
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::unexpected(std::string(invalid_address));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(std::string(invalid_address));
    return SocketAddress(address, *port);
  }
  // Without brackets the last colon separates the port, and the part before it must be a dotted
  // IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(invalid_address));
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::unexpected(std::string(invalid_address));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::string(invalid_address));
  return SocketAddress(address, *port);
}

// Validates the port before extracting the host. So "host:", "host" and a bare "[::1]" report the
// missing port, while "host:abc" reports the port parse error.
std::expected<HostPort, std::string> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  // A bracketed address has colons of its own.
  const bool bracketed_alone = text.starts_with('[') && text.ends_with(']');
  if (colon == std::string_view::npos || bracketed_alone || colon + 1 == text.size())
    return std::unexpected(std::string(missing_port));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  std::string host = host_of(text);
  // The system's resolver takes an empty host for this machine's loopback address.
  if (host.empty()) return std::unexpected(std::string(invalid_address));
  return HostPort{std::move(host), *port};
}

// For "[::1]:443" this returns "::1". Otherwise it cuts at the last colon, and with no colon at
// all rfind gives npos, so the whole text is returned.
std::string host_of(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  return std::string(address.substr(0, address.rfind(':')));
}

// Brackets IPv6 addresses so that parse_socket_address can read the output back.
std::string to_string(const SocketAddress& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// The default runs the blocking resolve inside the coroutine. A resolver that only overrides
// resolve still serves async callers, but it holds the executor for the whole lookup.
asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> HostResolver::async_resolve(
    HostPort target) {
  co_return resolve(target);
}

namespace {

std::expected<std::vector<SocketAddress>, std::string> to_addresses(
    const tcp::resolver::results_type& results) {
  std::vector<SocketAddress> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  return addresses;
}

class SystemResolver final : public HostResolver {
 public:
  // Uses a private io_context per call, since the blocking resolve needs no run loop. The port is
  // passed as a decimal service string.
  std::expected<std::vector<SocketAddress>, std::string> resolve(const HostPort& target) override {
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto results = resolver.resolve(target.host, std::to_string(target.port), ec);
    if (ec) return std::unexpected(ec.message());
    return to_addresses(results);
  }

  asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> async_resolve(
      HostPort target) override {
    // Runs on the calling coroutine's executor. as_tuple turns a failure into a returned error
    // code instead of an exception.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return to_addresses(results);
  }
};

}  // namespace

// A function-local static, created once on the first call and shared by all callers.
HostResolver& system_resolver() {
  static SystemResolver resolver;
  return resolver;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host_port(HostResolver& resolver,
                                                                         std::string_view text) {
  // A literal skips the resolver entirely and yields exactly one address. Its parse error is
  // dropped in favour of the host-name path.
  if (auto literal = parse_socket_address(text)) return std::vector<SocketAddress>{*literal};
  auto target = split_host_port(text);
  if (!target) return std::unexpected(target.error());
  return resolver.resolve(*target);
}

}  // namespace ostrel_client::resolver
