#pragma once
// The batch frame: how a batch of protobuf messages, each followed by raw attachments, travels under one
// request id. All integers little-endian:
//   frame   = request id (8) | message count (2, 1..65535) | message...
//   message = item count (1, attachments + 1) | protobuf item | attachment item...
//   item    = item type (1: 1 protobuf, 2 raw attachment) | length (4) | data
// An item holds at most 2 MiB, a frame at most 3 MiB, a message at most 254 attachments.
//
// Decoder states (FrameDecoder): None -> WaitingForMessageHeader -> (WaitingForItemHeader ->
// WaitingForItemData)* -> WaitingForMessageHeader ... -> Decoded -> None. A header or an item is consumed
// only whole, and the first attachment of a message waits for a memory block (NeedsBlock) before anything
// of it is consumed, so a decoding pass abandoned at any point resumes where it stopped. After an error the
// decoder is out of step with the stream and is not used again.
//
// Attachment memory: every attachment of one received message lives in one 2 MiB block of the client's
// arena, lent from the message's first attachment until the last reference to its attachments goes.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sollan_common/allocator/arena.h"
#include "sollan_common/bytes/bytes.h"
#include "sollan_common/bytes/chain.h"
#include "sollan_common/context/context.h"
#include "sollan_common/debug.h"
#include "sollan_common/network/mod.h"
#include "sollan_common/panic.h"
#include "sollan_common/proto/file_protocol.h"

namespace sollan_common::network {

inline constexpr std::size_t MAX_ITEM_SIZE = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_BATCH_MESSAGE_SIZE = 3 * 1024 * 1024;
inline constexpr std::size_t MAX_ATTACHMENTS_PER_MESSAGE = 254;
inline constexpr std::size_t MAX_MESSAGES_PER_FRAME = 65535;
inline constexpr std::size_t FRAME_HEADER_SIZE = 10;
inline constexpr std::size_t ITEM_HEADER_SIZE = 5;

enum class ItemType : std::uint8_t { Protobuf = 1, RawAttachment = 2 };

// "Invalid item type: {:x}" for any other byte.
std::expected<ItemType, NetworkError> item_type_from_byte(std::uint8_t byte);
void debug_fmt(std::string& out, ItemType type);

// ---- Outgoing side ----------------------------------------------------------------------------------

// An outgoing attachment: `length()` bytes, copied out in order by `copy_to` into exactly that much room.
template <class A>
concept OutgoingAttachment = requires(const A& attachment, std::span<std::uint8_t> destination) {
  { attachment.length() } -> std::convertible_to<std::uint64_t>;
  attachment.copy_to(destination);
};

// The client's outgoing attachment: the bytes of a chain of buffer pieces (views of page snapshots, in a
// commit), read straight from the pieces' storage into the frame when it is written, so file data is
// copied once on its way to the socket. Gaps and zero pieces travel as zeros. Its length is the chain's.
template <bytes::ViewableBuffer B>
class Attachment {
 public:
  explicit Attachment(bytes::ChainBuffer<B> buffer) : buffer_(std::move(buffer)), length_(buffer_.len()) {}

  std::uint64_t length() const noexcept { return length_; }
  const bytes::ChainBuffer<B>& buffer() const noexcept { return buffer_; }

  // `destination` must be exactly `length()` bytes.
  void copy_to(std::span<std::uint8_t> destination) const {
    if (destination.size() != length_) {
      panic("attachment of {} bytes copied into {} bytes", length_, destination.size());
    }
    std::uint64_t cursor = 0;
    for (const bytes::OffsetBuffer<B>& entry : buffer_.items()) {
      if (entry.offset != cursor) std::memset(destination.data() + cursor, 0, entry.offset - cursor);
      const std::uint64_t length = entry.item.len();
      bytes::SliceWriter writer(destination.subspan(entry.offset, length));
      entry.item.write_into(bytes::Range<>(0, length), writer);
      cursor = entry.offset + length;
    }
  }

 private:
  bytes::ChainBuffer<B> buffer_;
  std::uint64_t length_;
};

// One message to send: its protobuf message (a request, in the client) and the attachments that follow it.
template <OutgoingAttachment A, class Proto = proto::file_protocol::RequestOperation>
struct Message {
  Proto request;
  std::vector<A> attachments;
};

template <OutgoingAttachment A, class Proto = proto::file_protocol::RequestOperation>
using Batch = std::vector<std::shared_ptr<const Message<A, Proto>>>;

// The encoded size of a batch's frame, or the InputError that keeps an over-limit batch from ever reaching
// a stream: an empty batch, more than 65535 messages, more than 254 attachments in a message, an item over
// 2 MiB or a frame over 3 MiB. The peer would refuse such a frame and the request would be resent for ever.
template <OutgoingAttachment A, class Proto>
std::expected<std::size_t, NetworkError> check_batch_limits(const Batch<A, Proto>& batch) {
  if (batch.empty() || batch.size() > MAX_MESSAGES_PER_FRAME) {
    return std::unexpected(NetworkError::input_error(
        fmt::format("Batch of {} messages, must be 1 to {}", batch.size(), MAX_MESSAGES_PER_FRAME)));
  }
  std::size_t size = FRAME_HEADER_SIZE;
  for (std::size_t index = 0; index < batch.size(); ++index) {
    const Message<A, Proto>& message = *batch[index];
    if (message.attachments.size() > MAX_ATTACHMENTS_PER_MESSAGE) {
      return std::unexpected(
          NetworkError::input_error(fmt::format("Message {} has {} attachments, more than {}", index,
                                                message.attachments.size(), MAX_ATTACHMENTS_PER_MESSAGE)));
    }
    auto add_item = [&](std::uint64_t length) -> std::expected<void, NetworkError> {
      if (length > MAX_ITEM_SIZE) {
        return std::unexpected(
            NetworkError::input_error(fmt::format("Item of message {} is too large: {}", index, length)));
      }
      size += ITEM_HEADER_SIZE + length;
      return {};
    };
    size += 1;
    if (auto added = add_item(message.request.ByteSizeLong()); !added) return std::unexpected(added.error());
    for (const A& attachment : message.attachments) {
      if (auto added = add_item(attachment.length()); !added) return std::unexpected(added.error());
    }
    if (size > MAX_BATCH_MESSAGE_SIZE) break;
  }
  if (size > MAX_BATCH_MESSAGE_SIZE) {
    return std::unexpected(
        NetworkError::input_error(fmt::format("Frame is too large: {} > {}", size, MAX_BATCH_MESSAGE_SIZE)));
  }
  return size;
}

namespace detail {

inline std::uint8_t* put_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
  return at;
}

// Replaces the contents of `out` with the frame of `batch`, `size` bytes as `check_batch_limits` found
// (whose protobuf sizes are reused). The frame is written straight into the buffer's spare room, which is
// never zero-filled first.
template <OutgoingAttachment A, class Proto>
void encode_frame(NetworkRequestId request_id, const Batch<A, Proto>& batch, std::size_t size,
                  bytes::BytesMut& out) {
  out.clear();
  out.reserve(size);
  std::uint8_t* const start = out.spare_capacity().data();
  std::uint8_t* at = put_le(start, request_id.value, 8);
  at = put_le(at, batch.size(), 2);
  for (const auto& message : batch) {
    *at++ = static_cast<std::uint8_t>(message->attachments.size() + 1);
    *at++ = static_cast<std::uint8_t>(ItemType::Protobuf);
    at = put_le(at, static_cast<std::uint64_t>(message->request.GetCachedSize()), 4);
    at = message->request.SerializeWithCachedSizesToArray(at);
    for (const A& attachment : message->attachments) {
      const auto length = static_cast<std::size_t>(attachment.length());
      *at++ = static_cast<std::uint8_t>(ItemType::RawAttachment);
      at = put_le(at, length, 4);
      attachment.copy_to(std::span<std::uint8_t>(at, length));
      at += length;
    }
  }
  // Batches are immutable once shared, so their sizes cannot have changed since they were measured.
  if (static_cast<std::size_t>(at - start) != size) {
    panic("frame of {} bytes encoded as {}", size, static_cast<std::size_t>(at - start));
  }
  out.commit(size);
}

}  // namespace detail

// ---- Incoming side ----------------------------------------------------------------------------------

// A block of memory that holds the attachments of one received message; shared by every reference to
// them and given back when the last goes.
template <class B>
concept AttachmentBlock = requires(B& block) {
  { block.bytes() } -> std::same_as<std::span<std::uint8_t>>;
};

// One attachment that can outlive its message.
template <AttachmentBlock Block>
class ArcAttachment {
 public:
  ArcAttachment(std::shared_ptr<Block> block, std::size_t start, std::size_t end)
      : block_(std::move(block)), start_(start), end_(end) {}
  std::span<const std::uint8_t> get() const { return block_->bytes().subspan(start_, end_ - start_); }

 private:
  std::shared_ptr<Block> block_;
  std::size_t start_;
  std::size_t end_;
};

// The attachments of one received message: ranges of one shared block, in frame order.
template <AttachmentBlock Block>
class SharedDecodedAttachments {
 public:
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  SharedDecodedAttachments(std::shared_ptr<Block> block, Ranges ranges)
      : block_(std::move(block)), ranges_(std::move(ranges)) {}

  std::size_t size() const { return ranges_.size(); }
  const Ranges& ranges() const { return ranges_; }
  // The index must be below size(); callers check the count first.
  ArcAttachment<Block> get_owned(std::size_t index) const {
    if (index >= ranges_.size()) panic("attachment index {} out of {}", index, ranges_.size());
    return ArcAttachment<Block>(block_, ranges_[index].first, ranges_[index].second);
  }

  friend void debug_fmt(std::string& out, const SharedDecodedAttachments& value) {
    debug::StructWriter(out, "SharedDecodedAttachments").field("ranges", value.ranges_).finish();
  }

 private:
  std::shared_ptr<Block> block_;
  Ranges ranges_;
};

template <class Response, AttachmentBlock Block>
struct DecodedMessage {
  Response protobuf_message;
  std::optional<SharedDecodedAttachments<Block>> attachments;

  friend void debug_fmt(std::string& out, const DecodedMessage& value) {
    out.append("DecodedMessage { protobuf_message: ");
    debug::append(out, value.protobuf_message);
    out.append(", attachments: ");
    debug::append(out, value.attachments);
    out.append(" }");
  }
};

template <class Response, AttachmentBlock Block>
using DecodedBatch = std::vector<DecodedMessage<Response, Block>>;

// The reader's position in a frame (see the top of this header). Each state's debug form is the structure
// form of its fields, in the order declared; an item's data state also shows the message as it stands.
template <class Response, AttachmentBlock Block>
struct DecodeState {
  struct AttachmentMemoryCursor {
    std::shared_ptr<Block> memory;
    std::size_t offset = 0;

    friend void debug_fmt(std::string& out, const AttachmentMemoryCursor& value) {
      debug::StructWriter(out, "AttachmentMemoryCursor")
          .field("memory", *value.memory)
          .field("offset", value.offset)
          .finish();
    }
  };
  struct None {
    friend void debug_fmt(std::string& out, const None&) { out.append("None"); }
  };
  struct WaitingForMessageHeader {
    std::size_t decoded_message_len;
    NetworkRequestId request_id;
    std::size_t remaining_messages;
    DecodedBatch<Response, Block> decoded_messages;

    friend void debug_fmt(std::string& out, const WaitingForMessageHeader& value) {
      debug::StructWriter(out, "WaitingForMessageHeader")
          .field("decoded_message_len", value.decoded_message_len)
          .field("request_id", value.request_id)
          .field("remaining_messages", value.remaining_messages)
          .field("decoded_messages", value.decoded_messages)
          .finish();
    }
  };
  struct WaitingForItemHeader {
    std::size_t decoded_message_len;
    NetworkRequestId request_id;
    std::size_t remaining_messages;
    std::size_t remaining_items;
    std::optional<Response> current_message_protobuf;
    std::optional<AttachmentMemoryCursor> current_message_attachment_memory;
    typename SharedDecodedAttachments<Block>::Ranges current_message_attachments;
    std::size_t current_item_index;
    DecodedBatch<Response, Block> decoded_messages;

    // The fields up to the decoded messages, which close the form.
    void debug_fields(debug::StructWriter& writer) const {
      writer.field("decoded_message_len", decoded_message_len)
          .field("request_id", request_id)
          .field("remaining_messages", remaining_messages)
          .field("remaining_items", remaining_items)
          .field("current_message_protobuf", current_message_protobuf)
          .field("current_message_attachment_memory", current_message_attachment_memory)
          .field("current_message_attachments", current_message_attachments)
          .field("current_item_index", current_item_index);
    }
    friend void debug_fmt(std::string& out, const WaitingForItemHeader& value) {
      debug::StructWriter writer(out, "WaitingForItemHeader");
      value.debug_fields(writer);
      writer.field("decoded_messages", value.decoded_messages).finish();
    }
  };
  struct WaitingForItemData {
    WaitingForItemHeader item;  // the message as it stood before this item, with its length added
    ItemType item_type;
    std::size_t item_length;

    friend void debug_fmt(std::string& out, const WaitingForItemData& value) {
      debug::StructWriter writer(out, "WaitingForItemData");
      value.item.debug_fields(writer);
      writer.field("item_type", value.item_type)
          .field("item_length", value.item_length)
          .field("decoded_messages", value.item.decoded_messages)
          .finish();
    }
  };
  struct Decoded {
    NetworkRequestId request_id;
    DecodedBatch<Response, Block> messages;

    friend void debug_fmt(std::string& out, const Decoded& value) {
      debug::StructWriter(out, "Decoded")
          .field("request_id", value.request_id)
          .field("messages", value.messages)
          .finish();
    }
  };
  using Variant =
      std::variant<None, WaitingForMessageHeader, WaitingForItemHeader, WaitingForItemData, Decoded>;
};

// How far one decoding pass got.
enum class DecodeResult {
  WaitingForData,  // more bytes are needed
  NeedsBlock,      // the next attachment needs a memory block: provide one, then advance again
  Decoded,         // a whole frame is ready to take
};

template <class Response, AttachmentBlock Block>
class FrameDecoder {
 public:
  using State = DecodeState<Response, Block>;

  // Advances over the front of `input`, returning how far it got; `consumed` grows by the bytes used.
  std::expected<DecodeResult, NetworkError> advance(std::span<const std::uint8_t> input,
                                                    std::size_t& consumed) {
    for (;;) {
      auto next = step(input.subspan(consumed));
      if (!next) return std::unexpected(std::move(next.error()));
      if (next->progress) return *next->progress;
      consumed += next->consumed;
    }
  }

  // The block for the attachment that asked for it (after NeedsBlock).
  void provide_block(std::shared_ptr<Block> block) {
    auto* data = std::get_if<typename State::WaitingForItemData>(&state_);
    if (data == nullptr || data->item.current_message_attachment_memory)
      panic("attachment block not awaited");
    data->item.current_message_attachment_memory =
        typename State::AttachmentMemoryCursor{std::move(block), 0};
  }

  // The decoded frame (after Decoded); the decoder is back between frames.
  Received<DecodedBatch<Response, Block>> take() {
    auto* decoded = std::get_if<typename State::Decoded>(&state_);
    if (decoded == nullptr) panic("no decoded frame to take");
    Received<DecodedBatch<Response, Block>> frame{std::move(decoded->messages), decoded->request_id};
    state_ = typename State::None{};
    return frame;
  }

  bool decoded() const { return std::holds_alternative<typename State::Decoded>(state_); }

  // The debug form of the decoder's state.
  friend void debug_fmt(std::string& out, const FrameDecoder& decoder) {
    std::visit([&](const auto& state) { debug::append(out, state); }, decoder.state_);
  }

 private:
  struct Step {
    std::size_t consumed = 0;
    std::optional<DecodeResult> progress;  // set when the pass stops
  };

  static std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
  }
  static Step stop(DecodeResult progress) { return Step{0, progress}; }
  static std::unexpected<NetworkError> input_error(std::string text) {
    return std::unexpected(NetworkError::input_error(std::move(text)));
  }

  std::expected<Step, NetworkError> step(std::span<const std::uint8_t> input) {
    return std::visit([&](auto& state) { return step_in(state, input); }, state_);
  }

  std::expected<Step, NetworkError> step_in(typename State::None&, std::span<const std::uint8_t> input) {
    if (input.size() < FRAME_HEADER_SIZE) return stop(DecodeResult::WaitingForData);
    const NetworkRequestId request_id{read_le(input, 8)};
    const auto count = static_cast<std::size_t>(read_le(input.subspan(8), 2));
    if (count == 0) return input_error("Invalid message count: 0");
    DecodedBatch<Response, Block> messages;
    messages.reserve(count);
    state_ =
        typename State::WaitingForMessageHeader{FRAME_HEADER_SIZE, request_id, count, std::move(messages)};
    return Step{FRAME_HEADER_SIZE, std::nullopt};
  }

  std::expected<Step, NetworkError> step_in(typename State::WaitingForMessageHeader& state,
                                            std::span<const std::uint8_t> input) {
    if (state.remaining_messages == 0) {
      state_ = typename State::Decoded{state.request_id, std::move(state.decoded_messages)};
      return stop(DecodeResult::Decoded);
    }
    if (input.empty()) return stop(DecodeResult::WaitingForData);
    const std::size_t items = input[0];
    if (items == 0) return input_error("Invalid item count: 0");
    state_ = typename State::WaitingForItemHeader{state.decoded_message_len + 1,
                                                  state.request_id,
                                                  state.remaining_messages,
                                                  items,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  {},
                                                  0,
                                                  std::move(state.decoded_messages)};
    return Step{1, std::nullopt};
  }

  std::expected<Step, NetworkError> step_in(typename State::WaitingForItemHeader& state,
                                            std::span<const std::uint8_t> input) {
    if (input.size() < ITEM_HEADER_SIZE) return stop(DecodeResult::WaitingForData);
    auto type = item_type_from_byte(input[0]);
    if (!type) return std::unexpected(std::move(type.error()));
    const auto length = static_cast<std::size_t>(read_le(input.subspan(1), 4));
    if (state.decoded_message_len + ITEM_HEADER_SIZE + length > MAX_BATCH_MESSAGE_SIZE) {
      return input_error(fmt::format("Message is too large: {} + {} > {}", state.decoded_message_len, length,
                                     MAX_BATCH_MESSAGE_SIZE));
    }
    if (length > MAX_ITEM_SIZE) return input_error(fmt::format("Item is too large: {}", length));
    state.decoded_message_len += ITEM_HEADER_SIZE;
    state_ = typename State::WaitingForItemData{std::move(state), *type, length};
    return Step{ITEM_HEADER_SIZE, std::nullopt};
  }

  std::expected<Step, NetworkError> step_in(typename State::WaitingForItemData& data,
                                            std::span<const std::uint8_t> input) {
    if (input.size() < data.item_length) return stop(DecodeResult::WaitingForData);
    auto& message = data.item;
    const auto bytes = input.first(data.item_length);
    if (data.item_type == ItemType::RawAttachment) {
      if (message.current_item_index == 0)
        return input_error("Attachment must follow protocol buffer message: 0");
      if (!message.current_message_attachment_memory) return stop(DecodeResult::NeedsBlock);
      auto& cursor = *message.current_message_attachment_memory;
      const std::span<std::uint8_t> block = cursor.memory->bytes();
      if (block.size() - cursor.offset < bytes.size()) {
        const std::size_t capacity = block.size();
        message.current_message_attachment_memory.reset();  // the block goes back at once
        return input_error(
            fmt::format("Attachment is too large for memory: {} < {}", capacity, bytes.size()));
      }
      if (!bytes.empty()) std::memcpy(block.data() + cursor.offset, bytes.data(), bytes.size());
      message.current_message_attachments.emplace_back(cursor.offset, cursor.offset + bytes.size());
      cursor.offset += bytes.size();
    } else {
      if (message.current_message_protobuf || message.current_item_index != 0) {
        return input_error(fmt::format("Invalid item index: {}", message.current_item_index));
      }
      auto decoded = proto::decode<Response>(bytes);
      if (!decoded) return input_error(decoded.error().to_string());
      message.current_message_protobuf.emplace(std::move(*decoded));
    }
    message.decoded_message_len += data.item_length;
    --message.remaining_items;
    if (message.remaining_items > 0) {
      ++message.current_item_index;
      auto next = std::move(message);  // `message` lives in the alternative being replaced
      state_ = std::move(next);
      return Step{bytes.size(), std::nullopt};
    }
    std::optional<SharedDecodedAttachments<Block>> attachments;
    if (message.current_message_attachment_memory) {
      attachments.emplace(std::move(message.current_message_attachment_memory->memory),
                          std::move(message.current_message_attachments));
    }
    // A message has its protobuf item first, so a finished message always has one.
    message.decoded_messages.push_back(DecodedMessage<Response, Block>{
        std::move(*message.current_message_protobuf), std::move(attachments)});
    state_ = typename State::WaitingForMessageHeader{message.decoded_message_len, message.request_id,
                                                     message.remaining_messages - 1,
                                                     std::move(message.decoded_messages)};
    return Step{bytes.size(), std::nullopt};
  }

  std::expected<Step, NetworkError> step_in(typename State::Decoded&, std::span<const std::uint8_t>) {
    return stop(DecodeResult::Decoded);
  }

  typename State::Variant state_;
};

// ---- Attachment memory --------------------------------------------------------------------------------

// Where a decoder takes the memory blocks for attachments: `allocate_one` waits while none is free.
template <class S>
concept AttachmentBlockSource = AttachmentBlock<typename S::Block> && requires(S& source) {
  { source.allocate_one() } -> std::same_as<boost::asio::awaitable<typename S::Block>>;
};

using AttachmentMemory = std::vector<std::uint8_t>;

// One block of the arena, lent to the attachments of one received message.
class ArenaBlock {
 public:
  explicit ArenaBlock(allocator::ItemGuard<AttachmentMemory> guard) : guard_(std::move(guard)) {}

  std::span<std::uint8_t> bytes() noexcept { return *guard_; }

  // ArenaBlock(len=2097152): the contents would be megabytes of text.
  friend void debug_fmt(std::string& out, const ArenaBlock& block);

 private:
  allocator::ItemGuard<AttachmentMemory> guard_;
};

// The client's attachment memory: a fixed number of 2 MiB blocks, all made (zero-filled) at once and handed
// out zeroed again every time they are lent, so received data never allocates and the blocks bound what
// received attachments can hold. A decoder that needs a block while all are lent waits its turn.
class ArenaBlockSource {
 public:
  using Block = ArenaBlock;

  explicit ArenaBlockSource(std::size_t block_count);

  boost::asio::awaitable<Block> allocate_one();

 private:
  std::shared_ptr<allocator::ArenaAllocator<AttachmentMemory>> arena_;
};

static_assert(AttachmentBlockSource<ArenaBlockSource>);

namespace detail {

// The metrics of one `decode_from` call, on a context of its own: a leaf timer marked at every read and a
// histogram of the bytes each read brought. Both end with the call. Without a factory it records nothing.
class DecodeMetrics {
 public:
  explicit DecodeMetrics(const std::optional<context::ContextFactory>& contexts);

  void record_read(std::size_t bytes);

 private:
  std::shared_ptr<context::Context> context_;
  std::optional<context::LeafTimer> timer_;  // ends before the context
};

}  // namespace detail

// ---- Encoder and decoder of one connection ------------------------------------------------------------

// Writes batches as frames; its 3 MiB buffer is reused for every frame and holds only the last one.
class RawEncoder {
 public:
  RawEncoder() : write_buffer_(bytes::BytesMut::with_capacity(MAX_BATCH_MESSAGE_SIZE)) {}

  // The frame of `batch` in the write buffer, or the limit the batch breaks (nothing is encoded then).
  template <OutgoingAttachment A, class Proto>
  std::expected<std::span<const std::uint8_t>, NetworkError> encode_into_buffer(
      NetworkRequestId request_id, const Batch<A, Proto>& batch) {
    write_buffer_.clear();
    auto size = check_batch_limits(batch);
    if (!size) return std::unexpected(std::move(size.error()));
    detail::encode_frame(request_id, batch, *size, write_buffer_);
    return std::span<const std::uint8_t>(write_buffer_.data(), write_buffer_.len());
  }

  // Encodes the batch and writes the whole frame to `writer`. Asio streams hand every write to the socket
  // (or TLS record layer) as it completes, so there is nothing left to flush afterwards. A writer that
  // can take bytes at once (`write_now`) is offered the frame first; only what it leaves is awaited.
  template <class Writer, OutgoingAttachment A, class Proto>
  boost::asio::awaitable<std::expected<void, NetworkError>> encode_into(
      const boost::asio::ip::tcp::endpoint& peer, NetworkRequestId request_id, const Batch<A, Proto>& batch,
      Writer& writer) {
    auto frame = encode_into_buffer(request_id, batch);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    std::size_t written = 0;
    boost::system::error_code error;
    if constexpr (requires { writer.write_now(boost::asio::const_buffer()); }) {
      auto taken = writer.write_now(boost::asio::buffer(frame->data(), frame->size()));
      if (taken) {
        written = *taken;
      } else {
        error = taken.error();
      }
    }
    if (!error && written < frame->size()) {
      auto [rest_error, rest] = co_await boost::asio::async_write(
          writer, boost::asio::buffer(frame->data() + written, frame->size() - written),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      error = rest_error;
      written += rest;
    }
    // Asio's write ends early, without an error, when the stream takes no bytes: half a frame would leave
    // the peer out of step with the stream.
    if (!error && written != frame->size()) {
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
// abandoned while it waits (for the stream or for a block) loses nothing.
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

  // Advances over the buffered bytes; waits only for a memory block.
  boost::asio::awaitable<std::expected<DecodeResult, NetworkError>> try_decode() {
    for (;;) {
      std::size_t consumed = 0;
      auto result =
          frame_.advance(std::span<const std::uint8_t>(read_buffer_.data(), read_buffer_.len()), consumed);
      read_buffer_.advance(consumed);
      if (result && *result == DecodeResult::NeedsBlock) {
        frame_.provide_block(std::make_shared<Block>(co_await blocks_->allocate_one()));
        continue;
      }
      co_return result;
    }
  }

  // Reads until one whole frame is decoded.
  template <class Reader>
  boost::asio::awaitable<std::expected<Frame, NetworkError>> decode_from(
      const boost::asio::ip::tcp::endpoint& peer, Reader& reader) {
    namespace asio = boost::asio;
    detail::DecodeMetrics metrics(contexts_);
    if (!read_buffer_.empty()) {
      auto result = co_await try_decode();
      if (!result) co_return std::unexpected(std::move(result.error()));
    }
    for (;;) {
      if (frame_.decoded()) co_return frame_.take();
      // The consumed front is reclaimed first; a buffer full of unconsumed bytes grows (it never is with
      // frames within the limits).
      if (read_buffer_.spare_capacity().empty()) read_buffer_.reserve(kMinimumReadRoom);
      const std::span<std::uint8_t> room = read_buffer_.spare_capacity();
      auto [error, read] = co_await reader.async_read_some(asio::buffer(room.data(), room.size()),
                                                           asio::as_tuple(asio::use_awaitable));
      read_buffer_.commit(read);
      if (error == asio::error::connection_reset)
        co_return std::unexpected(NetworkError::connection_closed());
      if (error && error != asio::error::eof) {
        co_return std::unexpected(NetworkError::transfer_failed(
            fmt::format("Failed to read from {}: {}", fmt::streamed(peer), error.message())));
      }
      metrics.record_read(read);
      if (read == 0) co_return std::unexpected(NetworkError::connection_closed());
      auto result = co_await try_decode();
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
