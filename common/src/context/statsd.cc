/*
 * Sends DogStatsd metrics as UDP datagrams. create parses a host:port address, resolves it once,
 * and opens and binds a non-blocking socket of the destination's family. count, timing and
 * histogram format their value and hand it to send. send builds one datagram from the prefix,
 * name, value, type and tags, and writes it while holding a mutex. Every failure comes back as an
 * error message rather than an exception.
 */
#include "sollan_common/context/statsd.h"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace sollan_common::context {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::string> split_host_port(std::string_view address) {
  // The last colon splits off the port, so a bracketed IPv6 address such as "[::1]:8125" gives
  // host "::1" and port "8125". An empty port or an empty host is rejected.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return std::unexpected(fmt::format("invalid address '{}': expected host:port", address));
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(fmt::format("invalid address '{}': expected host:port", address));
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace

DogStatsdClient::DogStatsdClient(std::string prefix, std::vector<std::string> default_tags)
    : prefix_(std::move(prefix)), default_tags_(std::move(default_tags)), socket_(io_) {}

std::expected<std::shared_ptr<DogStatsdClient>, std::string> DogStatsdClient::create(
    std::string_view address, std::string_view metric_namespace, std::vector<std::string> default_tags) {
  auto host_port = split_host_port(address);
  if (!host_port) return std::unexpected(std::move(host_port.error()));
  // A DD_VERSION environment variable adds a version tag to every datagram.
  if (const char* version = std::getenv("DD_VERSION"))
    default_tags.push_back(fmt::format("version:{}", version));
  // An empty namespace sends names bare, while "ostrel" gives the prefix "ostrel.".
  std::string prefix = metric_namespace.empty() ? std::string() : fmt::format("{}.", metric_namespace);
  std::shared_ptr<DogStatsdClient> client(new DogStatsdClient(std::move(prefix), std::move(default_tags)));

  boost::system::error_code error;
  udp::resolver resolver(client->io_);
  const auto endpoints =
      resolver.resolve(host_port->host, host_port->port, udp::resolver::numeric_service, error);
  if (error) return std::unexpected(fmt::format("cannot resolve '{}': {}", address, error.message()));
  if (endpoints.empty()) return std::unexpected(fmt::format("cannot resolve '{}': no address", address));
  client->destination_ = endpoints.begin()->endpoint();

  const udp protocol = client->destination_.protocol();
  // Binding to the any-address of the destination's family with port 0 lets the system choose the
  // local port.
  const udp::endpoint local = protocol == udp::v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                                    : udp::endpoint(asio::ip::address_v6::any(), 0);
  client->socket_.open(protocol, error);
  if (!error) client->socket_.bind(local, error);
  // In non-blocking mode, a send that would have to wait fails with an error instead, and send
  // returns that error.
  if (!error) client->socket_.non_blocking(true, error);
  if (error) return std::unexpected(fmt::format("cannot open a UDP socket: {}", error.message()));
  return client;
}

std::expected<void, std::string> DogStatsdClient::count(std::string_view name, std::int64_t value,
                                                        std::span<const std::string> tags) {
  return send(name, fmt::format("{}", value), "c", tags);
}

std::expected<void, std::string> DogStatsdClient::timing(std::string_view name, std::int64_t value,
                                                         std::span<const std::string> tags) {
  return send(name, fmt::format("{}", value), "ms", tags);
}

std::expected<void, std::string> DogStatsdClient::histogram(std::string_view name, double value,
                                                            std::span<const std::string> tags) {
  char buffer[32];
  // to_chars writes the shortest text that reads back as the same double, for example 0.25 as
  // "0.25".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return send(name, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), "h", tags);
}

std::expected<void, std::string> DogStatsdClient::send(std::string_view name, std::string_view value,
                                                       std::string_view type,
                                                       std::span<const std::string> tags) {
  // Example: prefix "ostrel.", name "read.count", value 3, type "c", tags {"op:get"} and default
  // tags {"host:h"} give "ostrel.read.count:3|c|#op:get,host:h".
  std::string datagram = fmt::format("{}{}:{}|{}", prefix_, name, value, type);
  // The separator becomes a comma after the first tag, so the call tags and default tags form one
  // list. With no tags at all, the "|#" part is left out.
  std::string_view separator = "|#";
  const auto append_tags = [&](std::span<const std::string> list) {
    for (const std::string& tag : list) {
      datagram.append(separator);
      datagram.append(tag);
      separator = ",";
    }
  };
  append_tags(tags);
  append_tags(default_tags_);
  boost::system::error_code error;
  {
    // The mutex lets only one sender use the socket at a time, since the factory shares one client
    // with every context.
    std::lock_guard lock(socket_mutex_);
    socket_.send_to(asio::buffer(datagram), destination_, 0, error);
  }
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace sollan_common::context
