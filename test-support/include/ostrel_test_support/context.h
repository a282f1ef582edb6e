#pragma once
// For tests of request contexts: a statsd peer on 127.0.0.1 that collects datagrams, and a clock that
// tests move by hand so that timer values are exact.

#include <fmt/format.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "sollan_common/context/metrics.h"

namespace ostrel_test_support {

class UdpReceiver {
 public:
  UdpReceiver() : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

  std::string address() const { return fmt::format("127.0.0.1:{}", socket_.local_endpoint().port()); }

  // Waits (at most a few seconds) for `count` datagrams, then briefly for any surplus, and returns them
  // all in arrival order: a surplus makes the caller's comparison fail visibly.
  std::vector<std::string> receive(std::size_t count) {
    std::vector<std::string> datagrams;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (datagrams.size() < count && std::chrono::steady_clock::now() < give_up)
      receive_one(datagrams, 100);
    while (receive_one(datagrams, 20)) {
    }
    return datagrams;
  }

 private:
  bool receive_one(std::vector<std::string>& datagrams, int timeout_ms) {
    pollfd descriptor{socket_.native_handle(), POLLIN, 0};
    if (::poll(&descriptor, 1, timeout_ms) != 1) return false;
    char buffer[65536];
    const std::size_t size = socket_.receive(boost::asio::buffer(buffer));
    datagrams.emplace_back(buffer, size);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

class ManualClock final : public sollan_common::context::Clock {
 public:
  Instant now() const override { return now_.load(); }
  void advance(std::chrono::nanoseconds duration) { now_.store(now_.load() + duration); }

 private:
  std::atomic<Instant> now_{Instant{} + std::chrono::hours(1)};
};

}  // namespace ostrel_test_support
