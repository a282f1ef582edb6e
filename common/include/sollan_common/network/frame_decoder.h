#pragma once
// Decoding of received frames, as a state machine without I/O: it advances over the bytes it is given and
// says how far it got; its owner reads the stream and provides attachment memory.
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

#include "sollan_common/debug.h"
#include "sollan_common/network/attachments.h"
#include "sollan_common/network/frame.h"
#include "sollan_common/network/mod.h"
#include "sollan_common/panic.h"
#include "sollan_common/proto/file_protocol.h"

namespace sollan_common::network {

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
}  // namespace sollan_common::network
