#pragma once
// The batch frame as the test data server reads and writes it: a request id, then messages, each a
// protobuf item followed by raw attachment items. Written independently of the client's codec, from the
// frame layout alone, so that exchanges between the two (and golden bytes) keep both honest.
//
// Layout, all little-endian: u64 request id, u16 message count; per message u8 item count; per item u8
// type (1 protobuf, 2 attachment), u32 length, the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel_test_support {

inline constexpr std::uint64_t kFrameLimit = 3 * 1024 * 1024;
inline constexpr std::uint64_t kItemLimit = 2 * 1024 * 1024;

struct FrameMessage {
  std::string protobuf;                  // the encoded protobuf message
  std::vector<std::string> attachments;  // raw attachment bytes, in order
  bool operator==(const FrameMessage&) const = default;
};

struct Frame {
  std::uint64_t request_id = 0;
  std::vector<FrameMessage> messages;
  bool operator==(const Frame&) const = default;
};

// The bytes of `frame`. Writes whatever it is given (no limit checks), so tests can make oversized frames.
std::string encode_frame(const Frame& frame);
// The same bytes as pieces to be written in order; the frame's protobuf and attachment bytes are moved
// into them, not copied.
std::vector<std::string> frame_pieces(Frame frame);

// Reading a frame from the front of a byte buffer.
struct NeedMoreBytes {};
struct ParsedFrame {
  Frame frame;
  std::size_t consumed;  // bytes of `bytes` that the frame took
};
struct MalformedFrame {
  std::string reason;
};
using FrameParse = std::variant<NeedMoreBytes, ParsedFrame, MalformedFrame>;

// Parses one whole frame from the front of `bytes`, refusing frames over 3 MiB, items over 2 MiB, zero
// counts, unknown item types, and messages that do not start with exactly one protobuf item.
FrameParse parse_frame(std::string_view bytes);

}  // namespace ostrel_test_support
