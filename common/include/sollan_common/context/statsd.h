#pragma once
// The DogStatsD client through which completed request metrics leave the process: one metric per UDP
// datagram, "<namespace>.<name>:<value>|<type>|#<tags>", the metric's tags before the client's default
// tags. Sends never wait: a metric the socket cannot take at once is rejected, never allowed to stall a
// request. Safe to share between threads.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sollan_common::context {

class DogStatsdClient {
 public:
  // Resolves `address` ("host:port", an IPv6 host in brackets) to its first address and opens a UDP
  // socket on an ephemeral local port to send there. When the environment variable DD_VERSION is set,
  // "version:<value>" is appended to `default_tags`. The error is the reason in words.
  static std::expected<std::shared_ptr<DogStatsdClient>, std::string> create(
      std::string_view address, std::string_view metric_namespace, std::vector<std::string> default_tags);

  DogStatsdClient(const DogStatsdClient&) = delete;
  DogStatsdClient& operator=(const DogStatsdClient&) = delete;

  // Type "c", the value in decimal.
  std::expected<void, std::string> count(std::string_view name, std::int64_t value,
                                         std::span<const std::string> tags);
  // Type "ms"; the caller decides the unit of the value (request metrics send microseconds).
  std::expected<void, std::string> timing(std::string_view name, std::int64_t value,
                                          std::span<const std::string> tags);
  // Type "h", the value as the shortest text that reads back as the same double.
  std::expected<void, std::string> histogram(std::string_view name, double value,
                                             std::span<const std::string> tags);

 private:
  DogStatsdClient(std::string prefix, std::vector<std::string> default_tags);

  std::expected<void, std::string> send(std::string_view name, std::string_view value, std::string_view type,
                                        std::span<const std::string> tags);

  const std::string prefix_;  // "<namespace>." or empty
  const std::vector<std::string> default_tags_;
  boost::asio::io_context io_;  // never run: the socket only sends synchronously
  boost::asio::ip::udp::endpoint destination_;
  std::mutex socket_mutex_;  // Asio sockets are not safe for concurrent use
  boost::asio::ip::udp::socket socket_;
};

}  // namespace sollan_common::context
