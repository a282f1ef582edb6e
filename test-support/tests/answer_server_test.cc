/*
 * Tests the frame codec and FixedAnswerServer. frame_extent must report a whole frame's size even
 * with extra bytes after it, report every truncated prefix as incomplete, and reject malformed
 * headers. The server test sends a handshake and two requests in one write, then parses the
 * replies with parse_frame and checks that each carries its request's id.
 */
#include "ostrel_test_support/answer_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

namespace ostrel_test_support {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

// Request id 7 with two messages, the first holding two items, one of them empty.
const Frame kRequest{7, {FrameMessage{"\x08\x2a", {"abc", ""}}, FrameMessage{"\x08\x2b", {}}}};

TEST(FrameExtent, MeasuresWholeFramesOnly) {
  const std::string frame = encode_frame(kRequest);
  // Extra bytes after the frame do not change the reported extent.
  EXPECT_EQ(std::get<std::size_t>(frame_extent(frame + "\x01\x02")), frame.size());
  // Every proper prefix, from the empty string up to one byte short, must be incomplete.
  for (std::size_t length = 0; length < frame.size(); ++length) {
    EXPECT_TRUE(std::holds_alternative<FrameIncomplete>(frame_extent(frame.substr(0, length)))) << length;
  }
}

TEST(FrameExtent, RefusesMalformedHeaders) {
  const std::string id = "\x01\x00\x00\x00\x00\x00\x00\x00"s;
  const std::vector<std::string> cases = {
      id + "\x00\x00"s,                          // no message
      id + "\x01\x00\x00"s,                      // a message without items
      id + "\x01\x00\x01\x01\x01\x00\x30\x00"s,  // an item beyond the frame limit
  };
  for (const std::string& bytes : cases) {
    EXPECT_TRUE(std::holds_alternative<MalformedFrame>(frame_extent(bytes))) << bytes.size();
  }
}

// A handshake and two requests in one write: the handshake answer, then the fixed answer twice, each
// with its request's id.
TEST(FixedAnswerServer, AnswersEveryFrameWithItsRequestId) {
  const Frame answer{0, {FrameMessage{"\x08\x01", {std::string(100 * 1024, 'x')}}}};
  const Frame handshake{0, {FrameMessage{"", {}}}};
  FixedAnswerServer server(answer, handshake);
  // answer_size is the encoded length of the fixed answer, which the read below relies on.
  ASSERT_EQ(server.answer_size(), encode_frame(answer).size());

  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  Frame first = kRequest;
  first.request_id = 3;
  Frame second = kRequest;
  second.request_id = 9;
  // The first frame, id 3, is answered as the handshake; the next two, ids 7 and 9, get the fixed
  // answer.
  asio::write(socket, asio::buffer(encode_frame(first) + encode_frame(kRequest) + encode_frame(second)));

  // The handshake reply carries the id of the frame it answers, 3.
  const std::string handshake_bytes = encode_frame(Frame{3, handshake.messages});
  // asio::read fills the whole buffer, so exactly the three expected replies are read.
  std::string received(handshake_bytes.size() + 2 * server.answer_size(), '\0');
  asio::read(socket, asio::buffer(received));
  std::string_view rest = received;
  std::vector<Frame> frames;
  while (!rest.empty()) {
    auto parse = parse_frame(rest);
    auto* parsed = std::get_if<ParsedFrame>(&parse);
    // Each reply must parse as a complete frame, with nothing left over between frames.
    ASSERT_NE(parsed, nullptr);
    frames.push_back(parsed->frame);
    rest.remove_prefix(parsed->consumed);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Frame{3, handshake.messages}));
  EXPECT_EQ(frames[1], (Frame{7, answer.messages}));
  EXPECT_EQ(frames[2], (Frame{9, answer.messages}));
}

}  // namespace
}  // namespace ostrel_test_support
