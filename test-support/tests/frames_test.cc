/*
 * Checks the frame codec against a hand-built golden byte string and against truncated, malformed
 * and limit-sized input. A frame is an 8-byte little-endian request id, a 2-byte message count,
 * and, per message, an item count followed by items, each a type byte, a 4-byte little-endian
 * length and that many bytes. encode_frame must give exactly the golden bytes, and parse_frame
 * must give them back. parse_frame returns one of three outcomes: ParsedFrame, NeedMoreBytes or
 * MalformedFrame.
 */
#include "ostrel_test_support/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_test_support {
namespace {

using namespace std::string_literals;

// Request id 0x0102030405060708, one message: protobuf {operation_id: 42} and the attachment "abc".
const std::string kGolden =
    "\x08\x07\x06\x05\x04\x03\x02\x01"  // request id
    "\x01\x00"                          // one message
    "\x02"                              // two items
    "\x01\x02\x00\x00\x00\x08\x2a"      // protobuf, 2 bytes
    "\x02\x03\x00\x00\x00"
    "abc"s;  // attachment, 3 bytes

const Frame kGoldenFrame{0x0102030405060708, {FrameMessage{"\x08\x2a", {"abc"}}}};

TEST(Frames, EncodesTheGoldenBytes) { EXPECT_EQ(encode_frame(kGoldenFrame), kGolden); }

TEST(Frames, ParsesTheGoldenBytesAndLeavesWhatFollows) {
  // The trailing byte checks that parsing stops at the frame's end, so consumed excludes the byte
  // that follows.
  const auto parse = parse_frame(kGolden + "\x09");
  const auto* parsed = std::get_if<ParsedFrame>(&parse);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->frame, kGoldenFrame);
  EXPECT_EQ(parsed->consumed, kGolden.size());
}

TEST(Frames, EveryStrictPrefixNeedsMoreBytes) {
  // Every truncation, including the empty string, must ask for more bytes rather than be refused,
  // so a streaming reader can keep waiting.
  for (std::size_t length = 0; length < kGolden.size(); ++length) {
    EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(parse_frame(kGolden.substr(0, length)))) << length;
  }
}

// Builds one item header: the type byte, then the length in little-endian order, so a length of
// 258 gives 0x02 0x01 0x00 0x00.
std::string header(std::uint8_t type, std::uint32_t length) {
  std::string out(1, static_cast<char>(type));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return out;
}

// Only type 1 (protobuf) and type 2 (attachment) are accepted, and a message must open with
// exactly one protobuf. The oversized cases omit the declared bytes, so the parser must refuse
// from the header alone.
TEST(Frames, RefusesMalformedFrames) {
  const std::string id(8, '\0');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no messages", id + "\x00\x00"s},
      {"no items", id + "\x01\x00\x00"s},
      {"unknown item type", id + "\x01\x00\x01"s + header(3, 0)},
      {"attachment first", id + "\x01\x00\x01"s + header(2, 0)},
      {"second protobuf", id + "\x01\x00\x02"s + header(1, 0) + header(1, 0)},
      {"item over 2 MiB", id + "\x01\x00\x01"s + header(1, kItemLimit + 1)},
      {"frame over 3 MiB", id + "\x01\x00\x03"s + header(1, 0) + header(2, kItemLimit) + std::string(kItemLimit, 'x') +
                               header(2, kFrameLimit - kItemLimit - 10 - 1 - 15 + 1)},
  };
  // Several cases are short of their declared bytes, so NeedMoreBytes would fail here just as a
  // successful parse would.
  for (const auto& c : cases) {
    EXPECT_TRUE(std::holds_alternative<MalformedFrame>(parse_frame(c.bytes))) << c.name;
  }
}

TEST(Frames, AcceptsAFrameOfExactlyTheLimit) {
  // 10 header + 1 item count + 5 + 0 protobuf + 5 + a + 5 + b = 3 MiB.
  const std::size_t a = kItemLimit;
  // With a = kItemLimit, b is kFrameLimit - 26 - a, where 26 is 10 + 1 + three 5-byte item
  // headers. The "frame over" case declares one byte more than this.
  const std::size_t b = kFrameLimit - 10 - 1 - 15 - a;
  // An empty protobuf is accepted as long as it comes first.
  const Frame frame{7, {FrameMessage{"", {std::string(a, 'a'), std::string(b, 'b')}}}};
  const std::string bytes = encode_frame(frame);
  ASSERT_EQ(bytes.size(), kFrameLimit);
  const auto parse = parse_frame(bytes);
  ASSERT_TRUE(std::holds_alternative<ParsedFrame>(parse));
  EXPECT_EQ(std::get<ParsedFrame>(parse).frame, frame);
}

}  // namespace
}  // namespace ostrel_test_support
