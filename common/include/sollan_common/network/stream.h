#pragma once
// The byte stream of one data connection: plain TCP, or TLS over TCP. A connection's write task and the
// read task of the stream share it; both run on the stream's strand, so the TLS state is never touched
// by two threads at once.

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "sollan_common/network/tls.h"

namespace sollan_common::network {

class DataStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit DataStream(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit DataStream(TlsStream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() {
    return std::visit([](auto& stream) { return stream.get_executor(); }, stream_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      return tls->async_read_some(buffers, std::forward<Token>(token));
    }
    return std::get<boost::asio::ip::tcp::socket>(stream_).async_read_some(buffers,
                                                                           std::forward<Token>(token));
  }

  // Writes what a plain TCP socket takes at once, without waiting and without an asynchronous completion:
  // the number of bytes taken (0 when the socket is full), or the socket's error. A TLS stream writes
  // through its record layer only, and takes nothing here.
  std::expected<std::size_t, boost::system::error_code> write_now(boost::asio::const_buffer bytes) {
    auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&stream_);
    if (socket == nullptr) return 0;
    boost::system::error_code error;
    if (!socket->non_blocking()) socket->non_blocking(true, error);
    if (error) return std::unexpected(error);
    const std::size_t taken = socket->write_some(bytes, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) return 0;
    if (error) return std::unexpected(error);
    return taken;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      return tls->async_write_some(buffers, std::forward<Token>(token));
    }
    return std::get<boost::asio::ip::tcp::socket>(stream_).async_write_some(buffers,
                                                                            std::forward<Token>(token));
  }

 private:
  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

// The debug form of an I/O error: Os { code: 111, message: "Connection refused" }.
struct IoError {
  boost::system::error_code code;
  friend void debug_fmt(std::string& out, const IoError& error);
};

}  // namespace sollan_common::network
