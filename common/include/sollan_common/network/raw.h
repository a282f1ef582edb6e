#pragma once
// The raw protocol of a client: the encoder that writes batches to a connection's stream as frames and
// the decoder that reads frames from it, each reusing one buffer of the largest frame, and the protocol
// object that hands every connection its own encoder and decoder over the client's shared attachment
// memory and metrics contexts.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "sollan_common/bytes/bytes.h"
#include "sollan_common/context/context.h"
#include "sollan_common/debug.h"
#include "sollan_common/network/attachments.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/frame.h"
#include "sollan_common/network/frame_decoder.h"
#include "sollan_common/network/response.h"
#include "sollan_common/proto/file_protocol.h"

namespace sollan_common::network {

namespace detail {

// The metrics of one `decode_from` call, on a context of its own: a leaf timer marked at every read and a
// histogram of the bytes each read brought. Both end with the call. Without a factory, or with one that
// sends nothing, it records nothing and makes no context.
class DecodeMetrics {
 public:
  explicit DecodeMetrics(const std::optional<context::ContextFactory>& contexts);

  void record_read(std::size_t bytes);

 private:
  std::shared_ptr<context::Context> context_;
  std::optional<context::LeafTimer> timer_;  // ends before the context
};

}  // namespace detail

// Writes batches as frames. Frames queued together go out in one write: they are appended to one buffer,
// up to the frame limit in all, which is reused for every write and holds only the last.
class RawEncoder {
 public:
  // Whether `append` took the frame.
  enum class Appended { Yes, Full };

  RawEncoder() : write_buffer_(bytes::BytesMut::with_capacity(MAX_BATCH_MESSAGE_SIZE)) {}

  // The frame of `batch` alone in the write buffer, or the limit the batch breaks (nothing is encoded then).
  template <OutgoingAttachment A, class Proto>
  std::expected<std::span<const std::uint8_t>, NetworkError> encode_into_buffer(
      NetworkRequestId request_id, const Batch<A, Proto>& batch) {
    clear();
    auto appended = append(request_id, batch);
    if (!appended) return std::unexpected(std::move(appended.error()));
    return buffered();
  }

  // Appends the frame of `batch` behind the frames already buffered, unless it would take them beyond the
  // frame limit (`Full`, nothing appended; an empty buffer takes any frame within the limits), or the
  // error of a batch beyond the limits (nothing appended).
  template <OutgoingAttachment A, class Proto>
  std::expected<Appended, NetworkError> append(NetworkRequestId request_id, const Batch<A, Proto>& batch) {
    auto size = check_batch_limits(batch);
    if (!size) return std::unexpected(std::move(size.error()));
    if (!write_buffer_.empty() && write_buffer_.len() + *size > MAX_BATCH_MESSAGE_SIZE) return Appended::Full;
    detail::encode_frame(request_id, batch, *size, write_buffer_);
    return Appended::Yes;
  }

  std::span<const std::uint8_t> buffered() const {
    return std::span<const std::uint8_t>(write_buffer_.data(), write_buffer_.len());
  }
  void clear() { write_buffer_.clear(); }

  // Encodes the batch and writes the whole frame to `writer`.
  template <class Writer, OutgoingAttachment A, class Proto>
  boost::asio::awaitable<std::expected<void, NetworkError>> encode_into(
      const boost::asio::ip::tcp::endpoint& peer, NetworkRequestId request_id, const Batch<A, Proto>& batch,
      Writer& writer) {
    auto frame = encode_into_buffer(request_id, batch);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return co_await write_buffered(peer, writer);
  }

  // Writes every buffered frame to `writer`, whole, and empties the buffer. Asio streams hand every write to
  // the socket (or TLS record layer) as it completes, so there is nothing left to flush afterwards. A
  // writer that can take bytes at once (`write_now`) is offered them first; only what it leaves is awaited.
  template <class Writer>
  boost::asio::awaitable<std::expected<void, NetworkError>> write_buffered(
      const boost::asio::ip::tcp::endpoint& peer, Writer& writer) {
    const std::span<const std::uint8_t> frames = buffered();
    std::size_t written = 0;
    boost::system::error_code error;
    if constexpr (requires { writer.write_now(boost::asio::const_buffer()); }) {
      auto taken = writer.write_now(boost::asio::buffer(frames.data(), frames.size()));
      if (taken) {
        written = *taken;
      } else {
        error = taken.error();
      }
    }
    if (!error && written < frames.size()) {
      auto [rest_error, rest] = co_await boost::asio::async_write(
          writer, boost::asio::buffer(frames.data() + written, frames.size() - written),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      error = rest_error;
      written += rest;
    }
    clear();
    // Asio's write ends early, without an error, when the stream takes no bytes: half a frame would leave
    // the peer out of step with the stream.
    if (!error && written != frames.size()) {
      co_return std::unexpected(NetworkError::transfer_failed(
          fmt::format("Failed to write message to {}: write accepted zero bytes", fmt::streamed(peer))));
    }
    if (error) {
      co_return std::unexpected(NetworkError::transfer_failed(
          fmt::format("Failed to write message to {}: {}", fmt::streamed(peer), error.message())));
    }
    co_return std::expected<void, NetworkError>{};
  }

 private:
  bytes::BytesMut write_buffer_;
};

// Reads frames from one stream. Bytes read beyond a frame stay buffered for the next call, and a call
// abandoned while it waits (for the stream or for memory) loses nothing. The rest of a frame's last
// attachment is read straight into its memory when the frame's memory can be had at once; otherwise the
// frame is buffered whole and its attachments copied once it is complete.
template <class Response, AttachmentBlockSource Source>
class RawDecoder {
 public:
  using Block = typename Source::Block;
  using Frame = Received<DecodedBatch<Response, Block>>;

  // Without `contexts` the decoder records no metrics.
  explicit RawDecoder(std::shared_ptr<Source> blocks,
                      std::optional<context::ContextFactory> contexts = std::nullopt)
      : blocks_(std::move(blocks)),
        contexts_(std::move(contexts)),
        read_buffer_(bytes::BytesMut::with_capacity(MAX_BATCH_MESSAGE_SIZE)) {}

  // Reads until one whole frame is decoded.
  template <class Reader>
  boost::asio::awaitable<std::expected<Frame, NetworkError>> decode_from(
      const boost::asio::ip::tcp::endpoint& peer, Reader& reader) {
    namespace asio = boost::asio;
    detail::DecodeMetrics metrics(contexts_);
    if (!read_buffer_.empty()) {
      auto result = advance_buffered();
      if (needs_memory(result)) result = co_await wait_for_memory();
      if (!result) co_return std::unexpected(std::move(result.error()));
    }
    for (;;) {
      if (frame_.decoded()) co_return frame_.take();
      // The consumed front is reclaimed first; a buffer full of unconsumed bytes grows (it never is with
      // frames within the limits).
      if (read_buffer_.spare_capacity().empty()) read_buffer_.reserve(kMinimumReadRoom);
      const std::span<std::uint8_t> room = read_buffer_.spare_capacity();
      // While an attachment is read directly, the start of what comes behind it goes to the buffer in the
      // same read: enough for the next frame's headers, so that its attachment too can be read directly
      // rather than land in the buffer whole when the peer is ahead of us.
      const std::span<std::uint8_t> attachment = frame_.attachment_room();
      const std::size_t behind = attachment.empty() ? room.size() : std::min(room.size(), kReadBehindAttachment);
      const std::array<asio::mutable_buffer, 2> buffers = {asio::buffer(attachment.data(), attachment.size()),
                                                           asio::buffer(room.data(), behind)};
      auto [error, read] =
          co_await reader.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
      const std::size_t direct = std::min(read, attachment.size());
      if (direct != 0) frame_.attachment_filled(direct);
      read_buffer_.commit(read - direct);
      if (error == asio::error::connection_reset)
        co_return std::unexpected(NetworkError::connection_closed());
      if (error && error != asio::error::eof) {
        co_return std::unexpected(NetworkError::transfer_failed(
            fmt::format("Failed to read from {}: {}", fmt::streamed(peer), error.message())));
      }
      metrics.record_read(read);
      if (read == 0) co_return std::unexpected(NetworkError::connection_closed());
      auto result = advance_buffered();
      if (needs_memory(result)) result = co_await wait_for_memory();
      if (!result) {
        co_return std::unexpected(NetworkError::input_error(fmt::format(
            "Failed to decode message from {}: {}", fmt::streamed(peer), debug::dbg(result.error()))));
      }
    }
  }

  // The debug form of the decoding state.
  friend void debug_fmt(std::string& out, const RawDecoder& decoder) { debug::append(out, decoder.frame_); }

 private:
  static constexpr std::size_t kMinimumReadRoom = 64;
  static constexpr std::size_t kReadBehindAttachment = 64 * 1024;

  // Advances over the buffered bytes as far as it can without waiting: `NeedsMemory` when a frame's
  // attachments need memory that is not free now (see `wait_for_memory`).
  std::expected<DecodeResult, NetworkError> advance_buffered() {
    for (;;) {
      std::size_t consumed = 0;
      auto result =
          frame_.advance(std::span<const std::uint8_t>(read_buffer_.data(), read_buffer_.len()), consumed);
      read_buffer_.advance(consumed);
      if (!result || *result != DecodeResult::WantsMemory) return result;
      std::optional<std::vector<Block>> memory;
      if constexpr (requires { blocks_->try_allocate(frame_.memory_needed()); }) {
        memory = blocks_->try_allocate(frame_.memory_needed());
      }
      if (!memory) return DecodeResult::WaitingForData;
      frame_.provide_memory(std::move(*memory));
    }
  }

  static bool needs_memory(const std::expected<DecodeResult, NetworkError>& result) {
    return result && *result == DecodeResult::NeedsMemory;
  }

  // Waits for the memory of the frame's attachments, holding none meanwhile, and advances on; again
  // whenever the frame needs more.
  boost::asio::awaitable<std::expected<DecodeResult, NetworkError>> wait_for_memory() {
    std::expected<DecodeResult, NetworkError> result = DecodeResult::NeedsMemory;
    while (needs_memory(result)) {
      auto memory = co_await blocks_->allocate(frame_.memory_needed());
      if (!memory) co_return std::unexpected(std::move(memory.error()));
      frame_.provide_memory(std::move(*memory));
      result = advance_buffered();
    }
    co_return result;
  }

  std::shared_ptr<Source> blocks_;
  std::optional<context::ContextFactory> contexts_;
  FrameDecoder<Response, Block> frame_;
  bytes::BytesMut read_buffer_;  // bytes read and not yet consumed
};

// The wire protocol of one client, shared by all its connections: each writing task gets an encoder, each
// reading task a decoder, and all decoders share one source of attachment blocks.
template <AttachmentBlockSource Source = ArenaBlockSource,
          class Response = proto::file_protocol::ResponseOperation>
class RawProtocol {
 public:
  using Encoder = RawEncoder;
  using Decoder = RawDecoder<Response, Source>;

  // The client's protocol: `block_count` blocks of 2 MiB for the attachments that its decoders receive,
  // and the factory of the contexts on which they record their metrics.
  static RawProtocol create(context::ContextFactory contexts,
                            std::size_t block_count) requires std::same_as<Source, ArenaBlockSource> {
    return RawProtocol(std::make_shared<ArenaBlockSource>(block_count), std::move(contexts));
  }

  // Over any source of blocks; without `contexts` the decoders record no metrics.
  explicit RawProtocol(std::shared_ptr<Source> blocks,
                       std::optional<context::ContextFactory> contexts = std::nullopt)
      : blocks_(std::move(blocks)), contexts_(std::move(contexts)) {}

  Encoder new_encoder() const { return Encoder(); }
  Decoder new_decoder() const { return Decoder(blocks_, contexts_); }
  const std::optional<context::ContextFactory>& contexts() const { return contexts_; }

 private:
  std::shared_ptr<Source> blocks_;
  std::optional<context::ContextFactory> contexts_;
};

}  // namespace sollan_common::network
