#pragma once
// Decoding of received frames, as a state machine without I/O: it advances over the bytes it is given and
// says how far it got; its owner reads the stream and provides the attachment memory.
//
// Decoder states (FrameDecoder): None -> WaitingForMessageHeader -> (WaitingForItemHeader ->
// WaitingForItemData)* -> WaitingForMessageHeader ... -> [WaitingForMemory ->] Decoded -> None, or, once
// the frame's last item is an attachment still arriving, WaitingForItemData -> ReadingAttachment -> Decoded.
// A frame is read through (headers checked and protobuf items decoded) as its bytes arrive, and a frame's
// attachment memory is always taken whole, for every message at once (one block per message whose
// attachments hold bytes), so a frame never holds part of the memory it waits for:
// - When the frame's last item is an attachment whose bytes are still arriving, every header of the frame
//   is known: the decoder offers to take the frame's memory then (WantsMemory). Its owner gives it only if
//   it can be had at once; the bytes buffered so far are then placed and consumed, and the rest of the
//   attachment goes straight into its memory (ReadingAttachment), from the input or written there by the
//   owner, without passing through the owner's buffer.
// - Otherwise nothing of the frame is consumed until it is complete: its memory is then asked for
//   (NeedsMemory), which may wait, and the attachments are copied into it and the frame consumed whole.
// A decoding pass abandoned at any point resumes where it stopped, and a frame that fails takes no memory.
// After an error the decoder is out of step with the stream and is not used again.
//
// The attachments of one message share one block, so together they hold at most 2 MiB.

#include <fmt/format.h>

#include <algorithm>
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
#include "sollan_common/network/error.h"
#include "sollan_common/network/frame.h"
#include "sollan_common/network/response.h"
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
// `decoded_message_len` counts the bytes of the frame read through, none of which are consumed yet.
template <class Response, AttachmentBlock Block>
struct DecodeState {
  struct None {
    friend void debug_fmt(std::string& out, const None&) { out.append("None"); }
  };
  struct WaitingForMessageHeader {
    std::size_t decoded_message_len;
    NetworkRequestId request_id;
    std::size_t remaining_messages;
    DecodedBatch<Response, Block> decoded_messages;  // their attachments without memory yet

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
    // One per attachment item, empty ones included: where its bytes go in the message's block-to-be.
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
  // The whole frame is there; its attachments wait for memory, then are copied into it.
  struct WaitingForMemory {
    std::size_t decoded_message_len;  // the frame's length
    NetworkRequestId request_id;
    DecodedBatch<Response, Block> messages;
    std::vector<std::size_t> sizes;  // of the blocks: the attachment bytes of each message that has some
    std::vector<Block> memory;       // once provided, one block per size

    friend void debug_fmt(std::string& out, const WaitingForMemory& value) {
      debug::StructWriter(out, "WaitingForMemory")
          .field("decoded_message_len", value.decoded_message_len)
          .field("request_id", value.request_id)
          .field("messages", value.messages)
          .field("sizes", value.sizes)
          .field("memory_provided", !value.memory.empty())
          .finish();
    }
  };
  // Every header of the frame is read and its memory taken: the rest of its last attachment goes straight
  // into that memory.
  struct ReadingAttachment {
    std::size_t decoded_message_len;  // the frame's length
    NetworkRequestId request_id;
    DecodedBatch<Response, Block> messages;  // with their memory
    std::span<std::uint8_t> missing;         // where the attachment's bytes still to come go

    friend void debug_fmt(std::string& out, const ReadingAttachment& value) {
      debug::StructWriter(out, "ReadingAttachment")
          .field("decoded_message_len", value.decoded_message_len)
          .field("request_id", value.request_id)
          .field("messages", value.messages)
          .field("missing", value.missing.size())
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
  using Variant = std::variant<None, WaitingForMessageHeader, WaitingForItemHeader, WaitingForItemData,
                               WaitingForMemory, ReadingAttachment, Decoded>;
};

// How far one decoding pass got.
enum class DecodeResult {
  WaitingForData,  // more bytes are needed
  // More bytes are needed, and the frame's last attachment could go straight into its memory: provide the
  // frame's memory (`memory_needed`) if it can be had at once, then advance again; or just read on.
  WantsMemory,
  NeedsMemory,  // the frame's attachments need memory (`memory_needed`): provide it, then advance again
  Decoded,      // a whole frame is ready to take
};

template <class Response, AttachmentBlock Block>
class FrameDecoder {
 public:
  using State = DecodeState<Response, Block>;

  // Advances over `input` from `consumed`, where the current frame starts; `consumed` moves past a frame
  // only once it is decoded whole.
  std::expected<DecodeResult, NetworkError> advance(std::span<const std::uint8_t> input,
                                                    std::size_t& consumed) {
    for (;;) {
      auto next = step(input.subspan(consumed));
      if (!next) return std::unexpected(std::move(next.error()));
      consumed += next->consumed;
      if (next->progress) return *next->progress;
    }
  }

  // After NeedsMemory or WantsMemory: the sizes of the blocks the frame needs, one per message with
  // attachment bytes.
  std::vector<std::size_t> memory_needed() const {
    if (const auto* data = std::get_if<typename State::WaitingForItemData>(&state_)) {
      if (last_attachment_arriving(*data)) return frame_memory(*data);
    }
    return waiting_for_memory().sizes;
  }

  // The blocks for `memory_needed`, in its order, each at least that large.
  void provide_memory(std::vector<Block> memory) {
    std::vector<Block>* destination = &offered_;
    std::size_t needed = 0;
    if (auto* data = std::get_if<typename State::WaitingForItemData>(&state_);
        data != nullptr && last_attachment_arriving(*data)) {
      needed = frame_memory(*data).size();
    } else {
      auto& waiting = waiting_for_memory();
      destination = &waiting.memory;
      needed = waiting.sizes.size();
    }
    if (!destination->empty() || memory.size() != needed) {
      panic("{} attachment blocks provided for {}", memory.size(), needed);
    }
    *destination = std::move(memory);
  }

  // While the frame's last attachment is read straight into its memory: where its next bytes go. The owner
  // may write them there itself and report them with `attachment_filled`. Empty otherwise.
  std::span<std::uint8_t> attachment_room() const {
    const auto* reading = std::get_if<typename State::ReadingAttachment>(&state_);
    return reading == nullptr ? std::span<std::uint8_t>() : reading->missing;
  }

  // `count` bytes written at the front of `attachment_room`; the frame is decoded once it is full.
  void attachment_filled(std::size_t count) {
    auto* reading = std::get_if<typename State::ReadingAttachment>(&state_);
    if (reading == nullptr || count > reading->missing.size()) {
      panic("{} attachment bytes filled beyond the room of {}", count, attachment_room().size());
    }
    reading->missing = reading->missing.subspan(count);
    if (reading->missing.empty()) {
      state_ = typename State::Decoded{reading->request_id, std::move(reading->messages)};
    }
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
    std::size_t consumed = 0;              // only ever a whole frame
    std::optional<DecodeResult> progress;  // set when the pass stops
  };

  static std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
  }
  static Step go_on() { return Step{0, std::nullopt}; }
  static Step stop(DecodeResult progress) { return Step{0, progress}; }
  static std::unexpected<NetworkError> input_error(std::string text) {
    return std::unexpected(NetworkError::input_error(std::move(text)));
  }

  typename State::WaitingForMemory& waiting_for_memory() {
    auto* waiting = std::get_if<typename State::WaitingForMemory>(&state_);
    if (waiting == nullptr) panic("attachment memory not awaited");
    return *waiting;
  }
  const typename State::WaitingForMemory& waiting_for_memory() const {
    return const_cast<FrameDecoder*>(this)->waiting_for_memory();
  }

  // `frame`: the input from the current frame's first byte on.
  std::expected<Step, NetworkError> step(std::span<const std::uint8_t> frame) {
    return std::visit([&](auto& state) { return step_in(state, frame); }, state_);
  }

  std::expected<Step, NetworkError> step_in(typename State::None&, std::span<const std::uint8_t> frame) {
    if (frame.size() < FRAME_HEADER_SIZE) return stop(DecodeResult::WaitingForData);
    const NetworkRequestId request_id{read_le(frame, 8)};
    const auto count = static_cast<std::size_t>(read_le(frame.subspan(8), 2));
    if (count == 0) return input_error("Invalid message count: 0");
    DecodedBatch<Response, Block> messages;
    messages.reserve(count);
    state_ =
        typename State::WaitingForMessageHeader{FRAME_HEADER_SIZE, request_id, count, std::move(messages)};
    return go_on();
  }

  std::expected<Step, NetworkError> step_in(typename State::WaitingForMessageHeader& state,
                                            std::span<const std::uint8_t> frame) {
    if (state.remaining_messages == 0) return frame_read(state);
    if (frame.size() <= state.decoded_message_len) return stop(DecodeResult::WaitingForData);
    const std::size_t items = frame[state.decoded_message_len];
    if (items == 0) return input_error("Invalid item count: 0");
    state_ = typename State::WaitingForItemHeader{state.decoded_message_len + 1,
                                                  state.request_id,
                                                  state.remaining_messages,
                                                  items,
                                                  std::nullopt,
                                                  {},
                                                  0,
                                                  std::move(state.decoded_messages)};
    return go_on();
  }

  std::expected<Step, NetworkError> step_in(typename State::WaitingForItemHeader& state,
                                            std::span<const std::uint8_t> frame) {
    if (frame.size() < state.decoded_message_len + ITEM_HEADER_SIZE)
      return stop(DecodeResult::WaitingForData);
    const auto header = frame.subspan(state.decoded_message_len, ITEM_HEADER_SIZE);
    auto type = item_type_from_byte(header[0]);
    if (!type) return std::unexpected(std::move(type.error()));
    const auto length = static_cast<std::size_t>(read_le(header.subspan(1), 4));
    if (state.decoded_message_len + ITEM_HEADER_SIZE + length > MAX_BATCH_MESSAGE_SIZE) {
      return input_error(fmt::format("Message is too large: {} + {} > {}", state.decoded_message_len, length,
                                     MAX_BATCH_MESSAGE_SIZE));
    }
    if (length > MAX_ITEM_SIZE) return input_error(fmt::format("Item is too large: {}", length));
    state.decoded_message_len += ITEM_HEADER_SIZE;
    state_ = typename State::WaitingForItemData{std::move(state), *type, length};
    return go_on();
  }

  std::expected<Step, NetworkError> step_in(typename State::WaitingForItemData& data,
                                            std::span<const std::uint8_t> frame) {
    auto& message = data.item;
    if (!offered_.empty()) return read_attachment_directly(data, frame);
    if (frame.size() < message.decoded_message_len + data.item_length) {
      return stop(last_attachment_arriving(data) ? DecodeResult::WantsMemory : DecodeResult::WaitingForData);
    }
    const auto bytes = frame.subspan(message.decoded_message_len, data.item_length);
    if (data.item_type == ItemType::RawAttachment) {
      if (message.current_item_index == 0)
        return input_error("Attachment must follow protocol buffer message: 0");
      // The bytes are copied once the whole frame has its memory; here only their place in the block.
      const std::size_t offset =
          message.current_message_attachments.empty() ? 0 : message.current_message_attachments.back().second;
      if (MAX_ITEM_SIZE - offset < bytes.size()) {
        return input_error(
            fmt::format("Attachment is too large for memory: {} < {}", MAX_ITEM_SIZE, bytes.size()));
      }
      message.current_message_attachments.emplace_back(offset, offset + bytes.size());
    } else {
      if (message.current_message_protobuf || message.current_item_index != 0) {
        return input_error(fmt::format("Invalid item index: {}", message.current_item_index));
      }
      // Parsed in place: a response message is costly to move.
      auto decoded = proto::merge_from(message.current_message_protobuf.emplace(), bytes);
      if (!decoded) {
        message.current_message_protobuf.reset();
        return input_error(decoded.error().to_string());
      }
    }
    message.decoded_message_len += data.item_length;
    --message.remaining_items;
    if (message.remaining_items > 0) {
      ++message.current_item_index;
      auto next = std::move(message);  // `message` lives in the alternative being replaced
      state_ = std::move(next);
      return go_on();
    }
    std::optional<SharedDecodedAttachments<Block>> attachments;
    if (!message.current_message_attachments.empty()) {
      attachments.emplace(nullptr, std::move(message.current_message_attachments));
    }
    // A message has its protobuf item first, so a finished message always has one.
    message.decoded_messages.emplace_back(std::move(*message.current_message_protobuf),
                                          std::move(attachments));
    state_ = typename State::WaitingForMessageHeader{message.decoded_message_len, message.request_id,
                                                     message.remaining_messages - 1,
                                                     std::move(message.decoded_messages)};
    return go_on();
  }

  // The attachment bytes of a message, as the block it needs (0: none).
  static std::size_t attachment_bytes(const DecodedMessage<Response, Block>& message) {
    if (!message.attachments || message.attachments->ranges().empty()) return 0;
    return message.attachments->ranges().back().second;
  }

  // Whether the item awaited is the frame's last, an attachment that fits its message's block (one that
  // does not is an error once its bytes are there, as on the buffered path).
  static bool last_attachment_arriving(const typename State::WaitingForItemData& data) {
    const auto& message = data.item;
    if (data.item_type != ItemType::RawAttachment || message.current_item_index == 0 ||
        message.remaining_items != 1 || message.remaining_messages != 1) {
      return false;
    }
    const std::size_t offset =
        message.current_message_attachments.empty() ? 0 : message.current_message_attachments.back().second;
    return data.item_length <= MAX_ITEM_SIZE - offset;
  }

  // The frame's blocks while its last attachment arrives: every message finished, then the current one with
  // that attachment.
  static std::vector<std::size_t> frame_memory(const typename State::WaitingForItemData& data) {
    std::vector<std::size_t> sizes;
    for (const auto& message : data.item.decoded_messages) {
      if (const std::size_t bytes = attachment_bytes(message); bytes != 0) sizes.push_back(bytes);
    }
    const auto& ranges = data.item.current_message_attachments;
    sizes.push_back((ranges.empty() ? 0 : ranges.back().second) + data.item_length);
    return sizes;
  }

  // Gives each message with attachment bytes its block, in order, and copies into the blocks what `frame`
  // holds of the attachments (walking the items again: they were checked on the way through). A frame cut
  // short leaves its last attachment partly copied; the bytes copied of it are returned.
  static std::size_t place_attachments(std::span<const std::uint8_t> frame,
                                       DecodedBatch<Response, Block>& messages, std::vector<Block>& memory) {
    auto block = memory.begin();
    std::size_t at = FRAME_HEADER_SIZE;
    std::size_t copied = 0;
    for (auto& message : messages) {
      const std::size_t items = frame[at++];
      std::shared_ptr<Block> destination;
      if (attachment_bytes(message) != 0) destination = std::make_shared<Block>(std::move(*block++));
      std::size_t attachment = 0;
      for (std::size_t item = 0; item < items; ++item) {
        const auto length = static_cast<std::size_t>(read_le(frame.subspan(at + 1), 4));
        const bool raw = frame[at] == static_cast<std::uint8_t>(ItemType::RawAttachment);
        at += ITEM_HEADER_SIZE;
        copied = std::min(length, frame.size() - at);
        if (raw && copied != 0) {
          const std::size_t start = message.attachments->ranges()[attachment].first;
          std::memcpy(destination->bytes().data() + start, frame.data() + at, copied);
        }
        attachment += raw ? 1 : 0;
        at += copied;
      }
      if (destination) message.attachments->block_ = std::move(destination);
    }
    memory.clear();
    return copied;
  }

  // With the frame's memory provided while its last attachment arrives: finishes the last message, places
  // every attachment byte buffered, consumes the frame so far and awaits the rest of the attachment in its
  // memory (none left when the input has grown to the whole frame meanwhile).
  std::expected<Step, NetworkError> read_attachment_directly(typename State::WaitingForItemData& data,
                                                             std::span<const std::uint8_t> input) {
    auto& message = data.item;
    const std::size_t length = message.decoded_message_len + data.item_length;
    const std::span<const std::uint8_t> frame = input.first(std::min(input.size(), length));
    const std::size_t offset =
        message.current_message_attachments.empty() ? 0 : message.current_message_attachments.back().second;
    message.current_message_attachments.emplace_back(offset, offset + data.item_length);
    auto messages = std::move(message.decoded_messages);
    messages.emplace_back(
        std::move(*message.current_message_protobuf),
        SharedDecodedAttachments<Block>(nullptr, std::move(message.current_message_attachments)));
    const std::size_t copied = place_attachments(frame, messages, offered_);
    const auto& last = *messages.back().attachments;
    const std::span<std::uint8_t> missing =
        last.block_->bytes().subspan(last.ranges().back().first + copied, data.item_length - copied);
    if (missing.empty()) {
      state_ = typename State::Decoded{message.request_id, std::move(messages)};
      return Step{length, DecodeResult::Decoded};
    }
    state_ = typename State::ReadingAttachment{length, message.request_id, std::move(messages), missing};
    return Step{frame.size(), std::nullopt};
  }

  // Bytes given while the attachment is read directly are its own: the frame ends with it.
  std::expected<Step, NetworkError> step_in(typename State::ReadingAttachment& reading,
                                            std::span<const std::uint8_t> frame) {
    const std::size_t count = std::min(frame.size(), reading.missing.size());
    if (count != 0) std::memcpy(reading.missing.data(), frame.data(), count);
    attachment_filled(count);
    return Step{count, decoded() ? DecodeResult::Decoded : DecodeResult::WaitingForData};
  }

  // Every message is read through: the frame is decoded when no attachment holds a byte, else it asks for
  // its memory.
  std::expected<Step, NetworkError> frame_read(typename State::WaitingForMessageHeader& state) {
    std::vector<std::size_t> sizes;
    for (const auto& message : state.decoded_messages) {
      if (const std::size_t bytes = attachment_bytes(message); bytes != 0) sizes.push_back(bytes);
    }
    if (sizes.empty()) {
      const std::size_t length = state.decoded_message_len;
      state_ = typename State::Decoded{state.request_id, std::move(state.decoded_messages)};
      return Step{length, DecodeResult::Decoded};
    }
    state_ = typename State::WaitingForMemory{
        state.decoded_message_len, state.request_id, std::move(state.decoded_messages), std::move(sizes), {}};
    return stop(DecodeResult::NeedsMemory);
  }

  // Copies every attachment of the frame into its message's block and consumes the frame.
  std::expected<Step, NetworkError> step_in(typename State::WaitingForMemory& waiting,
                                            std::span<const std::uint8_t> frame) {
    if (waiting.memory.empty()) return stop(DecodeResult::NeedsMemory);
    place_attachments(frame.first(waiting.decoded_message_len), waiting.messages, waiting.memory);
    const std::size_t length = waiting.decoded_message_len;
    state_ = typename State::Decoded{waiting.request_id, std::move(waiting.messages)};
    return Step{length, DecodeResult::Decoded};
  }

  std::expected<Step, NetworkError> step_in(typename State::Decoded&, std::span<const std::uint8_t>) {
    return stop(DecodeResult::Decoded);
  }

  typename State::Variant state_;
  std::vector<Block> offered_;  // the frame's memory, provided after WantsMemory
};

}  // namespace sollan_common::network
