#pragma once
// The batch frame: how a batch of protobuf messages, each followed by raw attachments, travels under one
// request id, with the limits every frame keeps and the encoding of an outgoing batch. All integers
// little-endian:
//   frame   = request id (8) | message count (2, 1..65535) | message...
//   message = item count (1, attachments + 1) | protobuf item | attachment item...
//   item    = item type (1: 1 protobuf, 2 raw attachment) | length (4) | data
// An item holds at most 2 MiB, a frame at most 3 MiB, a message at most 254 attachments.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sollan_common/bytes/bytes.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/ids.h"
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

// An outgoing attachment: `length()` bytes, copied out in order by `copy_to` into exactly that much room.
template <class A>
concept OutgoingAttachment = requires(const A& attachment, std::span<std::uint8_t> destination) {
  { attachment.length() } -> std::convertible_to<std::uint64_t>;
  attachment.copy_to(destination);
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

// Appends to `out` the frame of `batch`, `size` bytes as `check_batch_limits` found (whose protobuf sizes
// are reused). The frame is written straight into the buffer's spare room, which is never zero-filled first.
template <OutgoingAttachment A, class Proto>
void encode_frame(NetworkRequestId request_id, const Batch<A, Proto>& batch, std::size_t size,
                  bytes::BytesMut& out) {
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

}  // namespace sollan_common::network
