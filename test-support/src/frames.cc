/*
 * Converts test frames to and from a little-endian wire layout: an 8-byte request id and a 2-byte
 * message count, then for each message a 1-byte item count and items that each start with a 1-byte
 * type and a 4-byte length. frame_pieces lays out the bytes with each item's data in a piece of
 * its own, and encode_frame joins the pieces. parse_frame walks the bytes with a bounds-checked
 * Cursor and tells a buffer that is still too short apart from one that is malformed.
 */
#include "ostrel_test_support/frames.h"

#include <fmt/format.h>

namespace ostrel_test_support {
namespace {

constexpr std::uint8_t kProtobufItem = 1;
constexpr std::uint8_t kAttachmentItem = 2;

// Writes the low `width` bytes of value, least significant first, so 0x1234 with width 2 appends
// 0x34 and then 0x12.
void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A cursor over the bytes; every read checks that the bytes are there.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  // Callers check has() before each read, so position_ never passes the size and the subtraction
  // cannot wrap.
  bool has(std::size_t count) const { return bytes_.size() - position_ >= count; }
  std::uint64_t le(int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(bytes_[position_ + i])} << (8 * i);
    }
    position_ += width;
    return value;
  }
  std::string take(std::size_t count) {
    std::string data(bytes_.substr(position_, count));
    position_ += count;
    return data;
  }
  std::size_t position() const { return position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace

std::vector<std::string> frame_pieces(Frame frame) {
  // Pieces alternate between header bytes and item data. The last piece receives the next header
  // bytes, and each item's data is pushed as its own piece, followed by a fresh empty header
  // piece. For example, one message with a 3-byte protobuf gives a 16-byte header piece, the
  // 3-byte data piece and a final empty piece.
  std::vector<std::string> pieces(1);
  put_le(pieces.back(), frame.request_id, 8);
  put_le(pieces.back(), frame.messages.size(), 2);
  auto put_item = [&pieces](std::uint8_t type, std::string data) {
    pieces.back().push_back(static_cast<char>(type));
    put_le(pieces.back(), data.size(), 4);
    pieces.push_back(std::move(data));
    pieces.emplace_back();
  };
  for (FrameMessage& message : frame.messages) {
    // The item count covers the protobuf plus every attachment.
    pieces.back().push_back(static_cast<char>(message.attachments.size() + 1));
    put_item(kProtobufItem, std::move(message.protobuf));
    for (std::string& attachment : message.attachments) put_item(kAttachmentItem, std::move(attachment));
  }
  return pieces;
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  for (const std::string& piece : frame_pieces(frame)) out += piece;
  return out;
}

FrameParse parse_frame(std::string_view bytes) {
  Cursor cursor(bytes);
  if (!cursor.has(10)) return NeedMoreBytes{};
  Frame frame;
  frame.request_id = cursor.le(8);
  const auto message_count = cursor.le(2);
  if (message_count == 0) return MalformedFrame{"message count 0"};
  for (std::uint64_t m = 0; m < message_count; ++m) {
    if (!cursor.has(1)) return NeedMoreBytes{};
    const auto item_count = cursor.le(1);
    if (item_count == 0) return MalformedFrame{"item count 0"};
    FrameMessage message;
    for (std::uint64_t i = 0; i < item_count; ++i) {
      if (!cursor.has(5)) return NeedMoreBytes{};
      const auto type = cursor.le(1);
      const auto length = cursor.le(4);
      // This is checked before waiting for the item's bytes, so an over-long frame is rejected as
      // malformed as soon as its length field arrives.
      if (cursor.position() + length > kFrameLimit) {
        return MalformedFrame{fmt::format("frame longer than {} bytes", kFrameLimit)};
      }
      if (length > kItemLimit) return MalformedFrame{fmt::format("item of {} bytes", length)};
      if (type != kProtobufItem && type != kAttachmentItem) {
        return MalformedFrame{fmt::format("item type {}", type)};
      }
      // The first item of a message must be the protobuf, and every later item must be an
      // attachment.
      if ((type == kProtobufItem) != (i == 0)) {
        return MalformedFrame{fmt::format("item {} of a message has type {}", i, type)};
      }
      if (!cursor.has(length)) return NeedMoreBytes{};
      if (i == 0) {
        message.protobuf = cursor.take(length);
      } else {
        message.attachments.push_back(cursor.take(length));
      }
    }
    frame.messages.push_back(std::move(message));
  }
  // The consumed byte count lets a caller drop this frame and parse whatever follows it.
  return ParsedFrame{std::move(frame), cursor.position()};
}

}  // namespace ostrel_test_support
