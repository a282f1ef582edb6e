/*
 * Runs a loopback TCP server on its own IO thread that answers every complete request frame with
 * one fixed encoded answer, rewritten to carry that request's 8-byte id, and optionally a
 * different fixed answer to the first frame of each connection. The accept loop spawns one
 * coroutine per connection. Each connection reads into a growing buffer, peels off complete frames
 * with frame_extent, and sends all the answers due from one read in a single gathering write. Both
 * answers are encoded once at construction and shared read-only by every connection.
 */
#include "ostrel_test_support/answer_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_test_support/io_thread.h"

namespace ostrel_test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Frames start with the request id as 8 little-endian bytes; an answer's bytes after these are
// reused unchanged for every request.
constexpr std::size_t kIdSize = 8;
// Answers smaller than this are copied into one buffer per write; larger ones are gathered from the shared
// answer, so that a large answer is never copied in user space.
constexpr std::size_t kGatherFrom = 64 * 1024;

// Little-endian: byte i supplies bits 8i to 8i+7, so the bytes 01 02 read with width 2 give
// 0x0201. The caller must pass at least `width` bytes.
std::uint64_t read_le(std::string_view bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  }
  return value;
}

// Inverse of read_le over 8 bytes, used to stamp an answer with the id of the request it answers.
std::array<char, kIdSize> id_bytes(std::uint64_t id) {
  std::array<char, kIdSize> bytes{};
  for (std::size_t i = 0; i < kIdSize; ++i) bytes[i] = static_cast<char>((id >> (8 * i)) & 0xff);
  return bytes;
}

}  // namespace

// Walks the frame header without decoding the items. A frame has 8 id bytes, a 2-byte message
// count, then per message a 1-byte item count, and per item 5 header bytes (the last four are its
// length) followed by the item. For one message of one 3-byte item the extent is 10 + 1 + 5 + 3 =
// 19. Zero counts are malformed, and a frame whose running end passes kFrameLimit is rejected
// before its bytes arrive.
FrameExtent frame_extent(std::string_view bytes) {
  if (bytes.size() < 10) return FrameIncomplete{};
  const std::uint64_t messages = read_le(bytes.substr(8), 2);
  if (messages == 0) return MalformedFrame{"message count 0"};
  std::size_t at = 10;
  for (std::uint64_t m = 0; m < messages; ++m) {
    if (bytes.size() < at + 1) return FrameIncomplete{};
    const std::uint64_t items = static_cast<std::uint8_t>(bytes[at++]);
    if (items == 0) return MalformedFrame{"item count 0"};
    for (std::uint64_t i = 0; i < items; ++i) {
      if (bytes.size() < at + 5) return FrameIncomplete{};
      const std::uint64_t length = read_le(bytes.substr(at + 1), 4);
      at += 5;
      if (at + length > kFrameLimit) return MalformedFrame{"frame longer than the limit"};
      at += length;
    }
  }
  // Item bodies are skipped unread above, so only here is it checked that the last body has fully
  // arrived.
  if (bytes.size() < at) return FrameIncomplete{};
  return at;
}

class FixedAnswerServer::Impl {
 public:
  Impl(const Frame& answer, std::optional<Frame> handshake)
      : answer_(encode_frame(answer)),
        acceptor_(io_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (handshake) handshake_ = encode_frame(*handshake);
    asio::co_spawn(io_.context(), accept_loop(), asio::detached);
    io_.start();
  }

  // Pending connections end with the context: their coroutines are destroyed, closing their sockets.
  ~Impl() { io_.stop(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t answer_size() const { return answer_.size(); }

 private:
  // Ends at the first accept error, which includes the acceptor closing when the context stops.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_.context(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::vector<char> input(64 * 1024);
    std::size_t filled = 0;
    // Only the first frame of a connection gets the handshake answer; every later frame gets the
    // regular answer.
    bool handshake_due = handshake_.has_value();
    std::string handshake;
    std::vector<std::array<char, kIdSize>> ids;
    std::string small;
    std::vector<asio::const_buffer> pieces;
    const std::string_view body = std::string_view(answer_).substr(kIdSize);
    for (;;) {
      // Doubling a full buffer lets a frame longer than the buffer keep accumulating across reads.
      if (filled == input.size()) input.resize(input.size() * 2);
      auto [error, read] = co_await socket.async_read_some(
          asio::buffer(input.data() + filled, input.size() - filled), asio::as_tuple(asio::use_awaitable));
      if (error || read == 0) co_return;
      filled += read;
      std::size_t at = 0;
      ids.clear();
      handshake.clear();
      for (;;) {
        const std::string_view rest(input.data() + at, filled - at);
        FrameExtent extent = frame_extent(rest);
        // A malformed frame ends the connection; an incomplete one waits for more bytes.
        if (std::holds_alternative<MalformedFrame>(extent)) co_return;
        if (std::holds_alternative<FrameIncomplete>(extent)) break;
        const auto id = id_bytes(read_le(rest, kIdSize));
        at += std::get<std::size_t>(extent);
        if (handshake_due) {
          handshake_due = false;
          handshake = *handshake_;
          // The handshake answer is copied so its leading id bytes can be overwritten with this
          // request's id.
          std::memcpy(handshake.data(), id.data(), kIdSize);
        } else {
          ids.push_back(id);
        }
      }
      // Moves the unfinished tail to the front so the next read appends to it.
      std::memmove(input.data(), input.data() + at, filled - at);
      filled -= at;
      pieces.clear();
      if (!handshake.empty()) pieces.push_back(asio::buffer(handshake));
      // Small answers are concatenated into one string. Large ones are gathered as buffers
      // pointing into `ids` and the shared body; both stay untouched until the write completes,
      // because they are only cleared after the next read.
      if (answer_.size() < kGatherFrom) {
        small.clear();
        for (const auto& id : ids) small.append(id.data(), kIdSize).append(body);
        if (!small.empty()) pieces.push_back(asio::buffer(small));
      } else {
        for (const auto& id : ids) {
          pieces.push_back(asio::buffer(id));
          pieces.push_back(asio::buffer(body));
        }
      }
      // A read that completed no frame sends nothing.
      if (pieces.empty()) continue;
      auto [write_error, written] =
          co_await asio::async_write(socket, pieces, asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  std::string answer_;
  std::optional<std::string> handshake_;
  IoThread io_;
  // Bound to port 0, so any free port. It is declared after io_ because its initializer uses io_'s
  // context.
  tcp::acceptor acceptor_;
};

FixedAnswerServer::FixedAnswerServer(const Frame& answer, std::optional<Frame> handshake_answer)
    : impl_(std::make_unique<Impl>(answer, std::move(handshake_answer))) {}

FixedAnswerServer::~FixedAnswerServer() = default;

std::uint16_t FixedAnswerServer::port() const {
  return impl_->port();
}

std::size_t FixedAnswerServer::answer_size() const {
  return impl_->answer_size();
}

}  // namespace ostrel_test_support
