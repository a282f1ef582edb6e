#include "sollan_common/network/raw.h"

#include "sollan_common/network/client.h"
#include "sollan_common/network/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <string>
#include <vector>

namespace sollan_common::network {
namespace {

namespace asio = boost::asio;
namespace fp = proto::file_protocol;
using Bytes = std::vector<std::uint8_t>;

struct TestAttachment {
  std::string data;
  std::uint64_t length() const { return data.size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::memcpy(destination.data(), data.data(), data.size());
  }
};

struct VectorBlock {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(MAX_ITEM_SIZE);
  std::span<std::uint8_t> bytes() { return memory; }
};

// A fixed pool of blocks: allocation waits while none is free.
class TestBlocks {
 public:
  using Block = VectorBlock;
  TestBlocks(asio::io_context& io, std::size_t count) : wake_(io, asio::steady_timer::time_point::max()) {
    for (std::size_t i = 0; i < count; ++i) free_.emplace_back();
  }
  asio::awaitable<Block> allocate_one() {
    while (free_.empty()) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    Block block = std::move(free_.front());
    free_.pop_front();
    co_return block;
  }
  void release() {
    free_.emplace_back();
    wake_.cancel();
  }

 private:
  std::deque<Block> free_;
  asio::steady_timer wake_;
};

using Decoder = FrameDecoder<fp::ResponseOperation, VectorBlock>;

static_assert(Protocol<RawProtocol<TestBlocks>>);
static_assert(NetworkEncoder<RawEncoder, asio::ip::tcp::socket, Batch<TestAttachment>>);
static_assert(NetworkEncoder<RawEncoder, TlsStream, Batch<TestAttachment>>);
static_assert(NetworkDecoder<RawDecoder<fp::ResponseOperation, TestBlocks>, TlsStream>);
static_assert(AsyncStream<asio::ip::tcp::socket> && AsyncStream<TlsStream>);
using Frame = Received<DecodedBatch<fp::ResponseOperation, VectorBlock>>;

// A response frame built by the same encoder the client uses for requests.
Bytes frame_of(std::uint64_t request_id,
               const std::vector<std::pair<std::uint64_t, std::vector<std::string>>>& messages) {
  Batch<TestAttachment, fp::ResponseOperation> batch;
  for (const auto& [operation_id, attachments] : messages) {
    auto message = std::make_shared<Message<TestAttachment, fp::ResponseOperation>>();
    message->request.set_operation_id(operation_id);
    for (const auto& data : attachments) message->attachments.push_back({data});
    batch.push_back(message);
  }
  RawEncoder encoder;
  auto frame = encoder.encode_into_buffer(NetworkRequestId{request_id}, batch);
  EXPECT_TRUE(frame) << debug::debug(frame.error());
  return Bytes(frame->begin(), frame->end());
}

// Hand-made frame pieces, for frames the encoder refuses to make.
void put_le(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
Bytes header(std::uint64_t request_id, std::uint16_t count) {
  Bytes out;
  put_le(out, request_id, 8);
  put_le(out, count, 2);
  return out;
}
void item(Bytes& out, std::uint8_t type, const Bytes& data) {
  out.push_back(type);
  put_le(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
}

// Feeds `bytes` to a decoder `chunk` bytes at a time, providing blocks on demand; the frames decoded, or
// the first error's text.
std::expected<std::vector<Frame>, std::string> decode_in_chunks(const Bytes& bytes, std::size_t chunk) {
  Decoder decoder;
  std::vector<Frame> frames;
  std::size_t available = 0;
  std::size_t consumed = 0;
  while (true) {
    auto progress = decoder.advance(std::span(bytes.data(), available), consumed);
    if (!progress) return std::unexpected(debug::debug(progress.error()));
    if (*progress == DecodeProgress::NeedsBlock) {
      decoder.provide_block(std::make_shared<VectorBlock>());
    } else if (*progress == DecodeProgress::Decoded) {
      frames.push_back(decoder.take());
    } else if (available == bytes.size()) {
      return frames;
    } else {
      available = std::min(bytes.size(), available + chunk);
    }
  }
}

std::string attachment_text(const DecodedMessage<fp::ResponseOperation, VectorBlock>& message,
                            std::size_t index) {
  auto bytes = message.attachments->get_owned(index).get();
  return std::string(bytes.begin(), bytes.end());
}

TEST(FrameEncoding, WritesTheDocumentedLayout) {
  Batch<TestAttachment> batch;
  auto message = std::make_shared<Message<TestAttachment>>();
  message->request.set_operation_id(7);
  message->request.set_slot_id(3);
  message->request.mutable_getattributes()->mutable_inode_location()->set_inode_id(42);
  message->attachments.push_back({"xy"});
  batch.push_back(message);
  RawEncoder encoder;
  auto frame = encoder.encode_into_buffer(NetworkRequestId{0x0102}, batch);
  ASSERT_TRUE(frame);
  const Bytes expected = {0x02, 0x01, 0,    0,    0,    0,    0,    0,    0x01, 0x00, 0x02, 0x01,
                          0x0B, 0,    0,    0,    0x08, 0x07, 0x20, 0x03, 0xC2, 0x06, 0x04, 0x0A,
                          0x02, 0x08, 0x2A, 0x02, 0x02, 0,    0,    0,    'x',  'y'};
  EXPECT_EQ(Bytes(frame->begin(), frame->end()), expected);
}

TEST(FrameEncoding, RefusesBatchesBeyondTheLimits) {
  auto message_with = [](std::size_t attachments, std::size_t each) {
    auto message = std::make_shared<Message<TestAttachment>>();
    for (std::size_t i = 0; i < attachments; ++i) message->attachments.push_back({std::string(each, 'a')});
    return message;
  };
  const struct {
    std::string name;
    Batch<TestAttachment> batch;
    std::string error;
  } cases[] = {
      {"no message", {}, "InputError(Batch of 0 messages, must be 1 to 65535)"},
      {"too many messages", Batch<TestAttachment>(65536, message_with(0, 0)),
       "InputError(Batch of 65536 messages, must be 1 to 65535)"},
      {"255 attachments",
       {message_with(0, 0), message_with(255, 0)},
       "InputError(Message 1 has 255 attachments, more than 254)"},
      {"attachment over 2 MiB",
       {message_with(1, MAX_ITEM_SIZE + 1)},
       "InputError(Item of message 0 is too large: 2097153)"},
      {"frame over 3 MiB",
       {message_with(1, MAX_ITEM_SIZE), message_with(1, MAX_ITEM_SIZE / 2)},
       "InputError(Frame is too large: 3145760 > 3145728)"},
  };
  for (const auto& c : cases) {
    RawEncoder encoder;
    auto frame = encoder.encode_into_buffer(NetworkRequestId{1}, c.batch);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(debug::debug(frame.error()), c.error) << c.name;
    EXPECT_FALSE(frame.error().is_transient());
  }
  EXPECT_TRUE(check_batch_limits(Batch<TestAttachment>{message_with(254, 0)}));
  EXPECT_TRUE(check_batch_limits(Batch<TestAttachment>(65535, message_with(0, 0))));
}

TEST(FrameDecoding, ByteAtATimeEqualsWholeBuffer) {
  const Bytes frame = frame_of(77, {{1, {}}, {2, {"hello"}}, {3, {"", "ab", std::string(300, 'z')}}});
  auto whole = decode_in_chunks(frame, frame.size());
  auto bytewise = decode_in_chunks(frame, 1);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(bytewise) << bytewise.error();
  ASSERT_EQ(whole->size(), 1u);
  ASSERT_EQ(bytewise->size(), 1u);
  EXPECT_EQ(debug::debug(*whole), debug::debug(*bytewise));
  const Frame& decoded = bytewise->front();
  EXPECT_EQ(decoded.request_id, NetworkRequestId{77});
  ASSERT_EQ(decoded.messages.size(), 3u);
  EXPECT_FALSE(decoded.messages[0].attachments);
  EXPECT_EQ(attachment_text(decoded.messages[1], 0), "hello");
  EXPECT_EQ(decoded.messages[2].attachments->size(), 3u);
  EXPECT_EQ(attachment_text(decoded.messages[2], 1), "ab");
  EXPECT_EQ(attachment_text(decoded.messages[2], 2), std::string(300, 'z'));
  EXPECT_EQ(debug::debug(decoded.messages[1]),
            "DecodedMessage { protobuf_message: ResponseOperation { operation_id: 2, status: Ok, "
            "error_message: None, "
            "delegations_issued: [], hints: [], response_data: None }, attachments: "
            "Some(SharedDecodedAttachments { ranges: [(0, 5)] }) }");
}

TEST(FrameDecoding, TwoFramesInOneBuffer) {
  Bytes bytes = frame_of(1, {{10, {"a"}}});
  const Bytes second = frame_of(2, {{20, {}}});
  bytes.insert(bytes.end(), second.begin(), second.end());
  Decoder decoder;
  std::size_t consumed = 0;
  auto progress = decoder.advance(bytes, consumed);
  ASSERT_EQ(*progress, DecodeProgress::NeedsBlock);
  decoder.provide_block(std::make_shared<VectorBlock>());
  ASSERT_EQ(*decoder.advance(bytes, consumed), DecodeProgress::Decoded);
  EXPECT_EQ(decoder.take().request_id, NetworkRequestId{1});
  EXPECT_EQ(consumed, bytes.size() - second.size());
  ASSERT_EQ(*decoder.advance(bytes, consumed), DecodeProgress::Decoded);
  EXPECT_EQ(decoder.take().messages.at(0).protobuf_message.operation_id(), 20u);
  EXPECT_EQ(consumed, bytes.size());
}

TEST(FrameDecoding, FrameOfExactlyThreeMebibytes) {
  const std::size_t first = MAX_ITEM_SIZE;
  const std::size_t second = MAX_BATCH_MESSAGE_SIZE - 32 - first;
  const Bytes at_limit = frame_of(5, {{0, {std::string(first, 'a')}}, {0, {std::string(second, 'b')}}});
  ASSERT_EQ(at_limit.size(), MAX_BATCH_MESSAGE_SIZE);
  auto decoded = decode_in_chunks(at_limit, at_limit.size());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(attachment_text(decoded->front().messages[1], 0), std::string(second, 'b'));

  Bytes over = header(5, 2);
  over.push_back(2);
  item(over, 1, {});
  item(over, 2, Bytes(first, 'a'));
  over.push_back(2);
  item(over, 1, {});
  item(over, 2, Bytes(second + 1, 'b'));
  EXPECT_EQ(decode_in_chunks(over, over.size()).error(),
            "InputError(Message is too large: 2097179 + 1048545 > 3145728)");
}

TEST(FrameDecoding, MalformedFramesGiveExactErrors) {
  auto message = [](std::vector<std::pair<std::uint8_t, Bytes>> items) {
    Bytes out = header(9, 1);
    out.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& [type, data] : items) item(out, type, data);
    return out;
  };
  auto item_header_only = [](std::uint8_t type, std::uint32_t length) {
    Bytes out = header(9, 1);
    out.push_back(1);
    out.push_back(type);
    put_le(out, length, 4);
    return out;
  };
  Bytes no_items = header(9, 1);
  no_items.push_back(0);
  Bytes two_blocks_worth = header(9, 2);
  for (std::size_t size : {1310720u, 1048576u}) {
    two_blocks_worth.push_back(2);
    item(two_blocks_worth, 1, {});
    item(two_blocks_worth, 2, Bytes(size, 1));
  }

  const struct {
    std::string name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"no message", header(9, 0), "InputError(Invalid message count: 0)"},
      {"no item", no_items, "InputError(Invalid item count: 0)"},
      {"item type 0", message({{0, {}}}), "InputError(Invalid item type: 0)"},
      {"item type 16", message({{16, {}}}), "InputError(Invalid item type: 10)"},
      {"item type 255", message({{255, {}}}), "InputError(Invalid item type: ff)"},
      {"item of 2 MiB + 1", item_header_only(2, 2097153), "InputError(Item is too large: 2097153)"},
      {"both limits crossed", item_header_only(2, 4000000),
       "InputError(Message is too large: 11 + 4000000 > 3145728)"},
      {"attachment first", message({{2, {1}}}),
       "InputError(Attachment must follow protocol buffer message: 0)"},
      {"second protobuf item", message({{1, {}}, {1, {}}}), "InputError(Invalid item index: 1)"},
      {"bad protobuf", message({{1, {0x08, 0x80}}}),
       "InputError(failed to decode Protobuf message: ResponseOperation.operation_id: invalid varint)"},
      {"attachments beyond one block", message({{1, {}}, {2, Bytes(1310720, 1)}, {2, Bytes(1048576, 2)}}),
       "InputError(Attachment is too large for memory: 2097152 < 1048576)"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_in_chunks(c.bytes, c.bytes.size());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  // The same two attachments in two messages: each message has its own block.
  EXPECT_TRUE(decode_in_chunks(two_blocks_worth, two_blocks_worth.size()));
  // An item of exactly 2 MiB is accepted.
  const Bytes largest = frame_of(1, {{1, {std::string(MAX_ITEM_SIZE, 'q')}}});
  EXPECT_TRUE(decode_in_chunks(largest, largest.size()));
}

TEST(FrameDecoding, OnlyAttachmentsAskForMemory) {
  const Bytes plain = frame_of(1, {{1, {}}, {2, {}}});
  Decoder decoder;
  std::size_t consumed = 0;
  EXPECT_EQ(*decoder.advance(plain, consumed), DecodeProgress::Decoded);
  EXPECT_FALSE(decoder.take().messages[1].attachments);

  const Bytes with_attachment = frame_of(1, {{1, {"data"}}});
  consumed = 0;
  EXPECT_EQ(*decoder.advance(with_attachment, consumed), DecodeProgress::NeedsBlock);
  // Nothing of the attachment item's data was consumed while the block is awaited.
  EXPECT_EQ(consumed, with_attachment.size() - 4);
  EXPECT_EQ(*decoder.advance(with_attachment, consumed), DecodeProgress::NeedsBlock);
}

// A decoder reading from one end of a local stream pair, with a pool of `blocks` attachment blocks.
class StreamDecoding : public ::testing::Test {
 protected:
  using Stream = asio::local::stream_protocol::socket;
  StreamDecoding() : reader_(io_), writer_(io_) { asio::local::connect_pair(reader_, writer_); }

  void write(const Bytes& bytes) { asio::write(writer_, asio::buffer(bytes)); }

  asio::io_context io_;
  Stream reader_;
  Stream writer_;
  const asio::ip::tcp::endpoint peer_{asio::ip::make_address("10.0.0.1"), 7000};
};

TEST_F(StreamDecoding, FramesFromAStream) {
  auto blocks = std::make_shared<TestBlocks>(io_, 1);
  RawDecoder<fp::ResponseOperation, TestBlocks> decoder(blocks);
  Bytes two = frame_of(1, {{1, {"x"}}});
  const Bytes second = frame_of(2, {{2, {}}});
  two.insert(two.end(), second.begin(), second.end());
  write(two);
  const Bytes bad = header(3, 0);
  write(bad);
  std::vector<std::string> results;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto frame = co_await decoder.decode_from(peer_, reader_);
          results.push_back(frame ? debug::debug(frame->request_id) : debug::debug(frame.error()));
        }
      },
      asio::detached);
  io_.run();
  EXPECT_THAT(results, ::testing::ElementsAre("NetworkRequestId(1)", "NetworkRequestId(2)",
                                              "InputError(Invalid message count: 0)"));
}

TEST_F(StreamDecoding, ErrorFoundAfterAReadIsWrapped) {
  auto blocks = std::make_shared<TestBlocks>(io_, 1);
  RawDecoder<fp::ResponseOperation, TestBlocks> decoder(blocks);
  write(header(3, 0));
  std::string result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto frame = co_await decoder.decode_from(peer_, reader_);
        result = frame ? "frame" : debug::debug(frame.error());
      },
      asio::detached);
  io_.run();
  EXPECT_EQ(result,
            "InputError(Failed to decode message from 10.0.0.1:7000: InputError(Invalid message count: 0))");
}

TEST_F(StreamDecoding, EndOfStreamInsideAFrameClosesTheConnection) {
  auto blocks = std::make_shared<TestBlocks>(io_, 1);
  RawDecoder<fp::ResponseOperation, TestBlocks> decoder(blocks);
  const Bytes frame = frame_of(1, {{1, {"abc"}}});
  write(Bytes(frame.begin(), frame.end() - 1));
  writer_.close();
  std::string result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto decoded = co_await decoder.decode_from(peer_, reader_);
        result = decoded ? "frame" : debug::debug(decoded.error());
      },
      asio::detached);
  io_.run();
  EXPECT_EQ(result, "ConnectionClosed");
}

TEST_F(StreamDecoding, ExhaustedBlocksHoldUpOnlyFramesWithAttachments) {
  auto blocks = std::make_shared<TestBlocks>(io_, 0);
  RawDecoder<fp::ResponseOperation, TestBlocks> plain_decoder(blocks);
  RawDecoder<fp::ResponseOperation, TestBlocks> attachment_decoder(blocks);
  Stream other_reader(io_), other_writer(io_);
  asio::local::connect_pair(other_reader, other_writer);
  write(frame_of(1, {{1, {}}}));
  asio::write(other_writer, asio::buffer(frame_of(2, {{2, {"payload"}}})));

  std::optional<Frame> plain, with_attachment;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { plain = *co_await plain_decoder.decode_from(peer_, reader_); },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        with_attachment = *co_await attachment_decoder.decode_from(peer_, other_reader);
      },
      asio::detached);
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(plain.has_value());
  EXPECT_FALSE(with_attachment.has_value());
  blocks->release();
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(with_attachment.has_value());
  EXPECT_EQ(attachment_text(with_attachment->messages[0], 0), "payload");
}

}  // namespace
}  // namespace sollan_common::network
