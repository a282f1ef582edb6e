/*
 * Checks the raw frame protocol: RawEncoder writes a batch of messages as one frame, FrameDecoder
 * rebuilds frames from bytes, and its decode_from reads them off a stream. As `header` and `item`
 * build it by hand, a frame is an 8-byte little-endian request id and a 2-byte message count. Then
 * each message has an item count byte and items, each a type byte, a 4-byte length and the data:
 * type 1 is the protobuf item and type 2 an attachment. The decoder is a state machine driven by
 * `advance`, which consumes what it can and tells whether it decoded a frame, is waiting for data,
 * or needs or wants memory for attachments. The caller then provides blocks sized by
 * `memory_needed` and calls again. The stream tests run decoders over local socket pairs on one
 * io_context, sharing an ArenaBlockSource.
 */
#include "sollan_common/network/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sollan_common/bytes/cow.h"
#include "sollan_common/network/client.h"
#include "sollan_common/network/tls.h"
#include "ostrel_test_support/context.h"

namespace sollan_common::network {
namespace {

namespace asio = boost::asio;
namespace fp = proto::file_protocol;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// An attachment the encoder can take: its length, and a copy of its bytes into the place in the
// frame that the encoder gives, which must be at least length() long.
struct TestAttachment {
  std::string data;
  std::uint64_t length() const { return data.size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::memcpy(destination.data(), data.data(), data.size());
  }
};

// Memory for driving the frame decoder by hand, full of a byte that no attachment of these tests holds.
struct VectorBlock {
  explicit VectorBlock(std::size_t size) : memory(size, 0xEE) {}
  std::vector<std::uint8_t> memory;
  std::span<std::uint8_t> bytes() { return memory; }
  friend void debug_fmt(std::string& out, const VectorBlock&) { out.append("VectorBlock"); }
};

using Decoder = FrameDecoder<fp::ResponseOperation, VectorBlock>;

// What the decoder asks for, after NeedsMemory.
std::vector<VectorBlock> memory_for(const Decoder& decoder) {
  std::vector<VectorBlock> memory;
  // Makes one block per entry of memory_needed, in the same order and of the same size.
  for (const std::size_t size : decoder.memory_needed()) memory.emplace_back(size);
  return memory;
}

// Compile-time checks of which types meet the protocol concepts. They cover the raw protocol, the
// encoder over TCP and TLS streams with test and copy-on-write attachments, the decoder over TLS,
// and both stream types.
static_assert(Protocol<RawProtocol<>>);
static_assert(NetworkEncoder<RawEncoder, asio::ip::tcp::socket, Batch<TestAttachment>>);
static_assert(NetworkEncoder<RawEncoder, TlsStream, Batch<Attachment<bytes::SnapshottedCowBuffer>>>);
static_assert(NetworkDecoder<RawProtocol<>::Decoder, TlsStream>);
static_assert(AsyncStream<asio::ip::tcp::socket> && AsyncStream<TlsStream>);
using Frame = Received<DecodedBatch<fp::ResponseOperation, VectorBlock>>;

// A response frame built by the same encoder the client uses for requests.
Bytes frame_of(std::uint64_t request_id,
               const std::vector<std::pair<std::uint64_t, std::vector<std::string>>>& messages) {
  // Built as a response batch, so that the decoder's ResponseOperation parses its protobuf items.
  // Each message sets only its operation id.
  Batch<TestAttachment, fp::ResponseOperation> batch;
  for (const auto& [operation_id, attachments] : messages) {
    auto message = std::make_shared<Message<TestAttachment, fp::ResponseOperation>>();
    message->request.set_operation_id(operation_id);
    for (const auto& data : attachments) message->attachments.push_back({data});
    batch.push_back(message);
  }
  RawEncoder encoder;
  // The result views the encoder's buffer, which ends with this function, so its bytes are copied
  // out.
  auto frame = encoder.encode_into_buffer(NetworkRequestId{request_id}, batch);
  EXPECT_TRUE(frame) << debug::debug(frame.error());
  return Bytes(frame->begin(), frame->end());
}

// Hand-made frame pieces, for frames the encoder refuses to make.
void put_le(Bytes& out, std::uint64_t value, std::size_t width) {
  // Writes little-endian: byte i holds bits 8i to 8i+7, so put_le(out, 0x0102, 2) appends 0x02
  // then 0x01.
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// A 10-byte frame header, request id then message count, with no message after it.
Bytes header(std::uint64_t request_id, std::uint16_t count) {
  Bytes out;
  put_le(out, request_id, 8);
  put_le(out, count, 2);
  return out;
}
// Adds one item: its type byte, its length in 4 bytes, then the data. For example, `item(out, 2,
// {'a','b'})` adds 7 bytes.
void item(Bytes& out, std::uint8_t type, const Bytes& data) {
  out.push_back(type);
  put_le(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
}

// Feeds `bytes` to a decoder `chunk` bytes at a time, providing memory on demand; the frames decoded, or
// the first error's text.
std::expected<std::vector<Frame>, std::string> decode_in_chunks(const Bytes& bytes, std::size_t chunk) {
  // The span always starts at the first byte and grows by `chunk`. `consumed` is the offset the
  // decoder has read up to in it, and it is kept across calls.
  Decoder decoder;
  std::vector<Frame> frames;
  std::size_t available = 0;
  std::size_t consumed = 0;
  while (true) {
    auto progress = decoder.advance(std::span(bytes.data(), available), consumed);
    if (!progress) return std::unexpected(debug::debug(progress.error()));
    // The NeedsMemory answer is called again with the same bytes once the blocks are provided.
    if (*progress == DecodeResult::NeedsMemory) {
      decoder.provide_memory(memory_for(decoder));
    } else if (*progress == DecodeResult::Decoded) {
      frames.push_back(decoder.take());
    } else if (available == bytes.size()) {
      return frames;
    } else {
      available = std::min(bytes.size(), available + chunk);
    }
  }
}

template <class Block>
std::string attachment_text(const DecodedMessage<fp::ResponseOperation, Block>& message, std::size_t index) {
  // get_owned gives the attachment at `index` as an owned handle; its bytes are copied into a
  // string to compare.
  auto bytes = message.attachments->get_owned(index).get();
  return std::string(bytes.begin(), bytes.end());
}

// The encoder's output, byte for byte, for one message with an operation id, a slot id, an inode
// location and a two-byte attachment.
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
  // The limits: 1 to 65535 messages, at most 254 attachments per message, and each item at most
  // MAX_ITEM_SIZE (2097152, so 2097153 is one over). The frame may be at most 3145728 bytes, and
  // attachments of 2 MiB and 1 MiB plus 32 header bytes make 3145760. Each refusal must be an
  // InputError that is not transient.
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
    SCOPED_TRACE(c.name);
    RawEncoder encoder;
    auto frame = encoder.encode_into_buffer(NetworkRequestId{1}, c.batch);
    EXPECT_FALSE(frame);
    if (frame) continue;
    EXPECT_EQ(debug::debug(frame.error()), c.error);
    EXPECT_FALSE(frame.error().is_transient());
  }
  // The limits are inclusive: 254 attachments and 65535 messages pass.
  EXPECT_TRUE(check_batch_limits(Batch<TestAttachment>{message_with(254, 0)}));
  EXPECT_TRUE(check_batch_limits(Batch<TestAttachment>(65535, message_with(0, 0))));
}

TEST(FrameDecoding, ByteAtATimeEqualsWholeBuffer) {
  // One frame of three messages with no, one and three attachments, one of them empty and one 300
  // bytes long.
  const Bytes frame = frame_of(77, {{1, {}}, {2, {"hello"}}, {3, {"", "ab", std::string(300, 'z')}}});
  auto whole = decode_in_chunks(frame, frame.size());
  // Fed one byte per call, the decoder must reach the same frame as when it is fed everything at
  // once.
  auto bytewise = decode_in_chunks(frame, 1);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(bytewise) << bytewise.error();
  ASSERT_EQ(whole->size(), 1u);
  ASSERT_EQ(bytewise->size(), 1u);
  EXPECT_EQ(debug::debug(*whole), debug::debug(*bytewise));
  const Frame& decoded = bytewise->front();
  EXPECT_EQ(decoded.request_id, NetworkRequestId{77});
  ASSERT_EQ(decoded.messages.size(), 3u);
  // A message with no attachment items has no attachments object at all, not an empty one.
  EXPECT_FALSE(decoded.messages[0].attachments);
  EXPECT_EQ(attachment_text(decoded.messages[1], 0), "hello");
  EXPECT_EQ(decoded.messages[2].attachments->size(), 3u);
  EXPECT_EQ(attachment_text(decoded.messages[2], 1), "ab");
  EXPECT_EQ(attachment_text(decoded.messages[2], 2), std::string(300, 'z'));
  // The ranges are offsets in the message's block: (0, 5) is "hello".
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
  // The first frame's attachment is all in the buffer, so memory is needed before that frame
  // decodes.
  auto progress = decoder.advance(bytes, consumed);
  ASSERT_EQ(*progress, DecodeResult::NeedsMemory);
  decoder.provide_memory(memory_for(decoder));
  ASSERT_EQ(*decoder.advance(bytes, consumed), DecodeResult::Decoded);
  EXPECT_EQ(decoder.take().request_id, NetworkRequestId{1});
  // Decoding stops at the end of the first frame. The second has no attachments, so it decodes
  // without memory from where the first left off.
  EXPECT_EQ(consumed, bytes.size() - second.size());
  ASSERT_EQ(*decoder.advance(bytes, consumed), DecodeResult::Decoded);
  EXPECT_EQ(decoder.take().messages.at(0).protobuf_message.operation_id(), 20u);
  EXPECT_EQ(consumed, bytes.size());
}

TEST(FrameDecoding, FrameOfExactlyThreeMebibytes) {
  const std::size_t first = MAX_ITEM_SIZE;
  // `second` makes the frame exactly MAX_BATCH_MESSAGE_SIZE long, with 32 header bytes for two
  // messages of an empty protobuf and one attachment each. That frame must decode.
  const std::size_t second = MAX_BATCH_MESSAGE_SIZE - 32 - first;
  const Bytes at_limit = frame_of(5, {{0, {std::string(first, 'a')}}, {0, {std::string(second, 'b')}}});
  ASSERT_EQ(at_limit.size(), MAX_BATCH_MESSAGE_SIZE);
  auto decoded = decode_in_chunks(at_limit, at_limit.size());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(attachment_text(decoded->front().messages[1], 0), std::string(second, 'b'));

  // The same frame built by hand, with one byte more in the last attachment; it must be refused as
  // too large.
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
  // Builds a frame of one message from request 9 with the given items.
  auto message = [](std::vector<std::pair<std::uint8_t, Bytes>> items) {
    Bytes out = header(9, 1);
    out.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& [type, data] : items) item(out, type, data);
    return out;
  };
  // Builds a frame that stops right after the first item's header, whose length may claim more
  // data than follows.
  auto item_header_only = [](std::uint8_t type, std::uint32_t length) {
    Bytes out = header(9, 1);
    out.push_back(1);
    out.push_back(type);
    put_le(out, length, 4);
    return out;
  };
  // A message that claims zero items.
  Bytes no_items = header(9, 1);
  no_items.push_back(0);
  // Two messages with one attachment each, of 1310720 and 1048576 bytes; each fits in one
  // 2097152-byte block.
  Bytes two_blocks_worth = header(9, 2);
  for (std::size_t size : {1310720u, 1048576u}) {
    two_blocks_worth.push_back(2);
    item(two_blocks_worth, 1, {});
    item(two_blocks_worth, 2, Bytes(size, 1));
  }

  // Item types are shown in hexadecimal, so 16 reads 10 and 255 reads ff. A length past both
  // limits is reported as a message-size error: 11 bytes of header and count byte plus the claimed
  // length. The byte 0x80 sets a varint's continuation bit with no byte after it. One message's
  // attachments of 1310720 + 1048576 = 2359296 bytes overflow its 2097152-byte block.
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
    SCOPED_TRACE(c.name);
    auto decoded = decode_in_chunks(c.bytes, c.bytes.size());
    EXPECT_FALSE(decoded);
    if (!decoded) {
      EXPECT_EQ(decoded.error(), c.error);
    }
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
  // Without attachment items the frame decodes with no memory step.
  EXPECT_EQ(*decoder.advance(plain, consumed), DecodeResult::Decoded);
  EXPECT_FALSE(decoder.take().messages[1].attachments);

  // Attachments that hold no byte take no memory.
  const Bytes empty_attachments = frame_of(1, {{1, {"", ""}}, {2, {}}});
  // `consumed` is reset because the same decoder now reads a new buffer from its start.
  consumed = 0;
  EXPECT_EQ(*decoder.advance(empty_attachments, consumed), DecodeResult::Decoded);
  EXPECT_EQ(consumed, empty_attachments.size());
  const auto empty = decoder.take();
  ASSERT_TRUE(empty.messages[0].attachments);
  EXPECT_EQ(empty.messages[0].attachments->size(), 2u);
  EXPECT_TRUE(empty.messages[0].attachments->get_owned(1).get().empty());

  // The whole frame asks for its memory at once, a block per message sized to its attachments, and
  // nothing of it is consumed while the memory is awaited.
  const Bytes with_attachments = frame_of(1, {{1, {"data"}}, {2, {}}, {3, {"", "ab", "c"}}, {4, {""}}});
  consumed = 0;
  EXPECT_EQ(*decoder.advance(with_attachments, consumed), DecodeResult::NeedsMemory);
  EXPECT_EQ(consumed, 0u);
  // Message 1 needs 4 and message 3 needs 0+2+1 = 3. Messages 2 and 4 hold no byte, so they need
  // no block.
  EXPECT_EQ(decoder.memory_needed(), (std::vector<std::size_t>{4, 3}));
  // Until memory is provided, calling again gives NeedsMemory again and consumes nothing.
  EXPECT_EQ(*decoder.advance(with_attachments, consumed), DecodeResult::NeedsMemory);
  decoder.provide_memory(memory_for(decoder));
  EXPECT_EQ(*decoder.advance(with_attachments, consumed), DecodeResult::Decoded);
  EXPECT_EQ(consumed, with_attachments.size());
}

// Attachments over chains of buffer pieces travel as the chain reads: each piece at its offset, gaps and
// zero pieces as zeros. A view of a page snapshot sends what the snapshot holds, not what was written to the
// page after it was taken.
TEST(FrameEncoding, ChainAttachmentsTravelAsTheirChainReads) {
  using Page = bytes::SnapshottedCowBuffer;
  using Chain = bytes::ChainBuffer<Page>;
  using Item = Chain::Item;
  // A 4096-byte page is written with 1 to 100 and snapshotted, then overwritten with 0xEE, which
  // the snapshot must not show.
  auto page = std::make_shared<bytes::CowBuffer>(bytes::OwnedSparseBuffer(4096));
  Bytes written(100);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i + 1);
  page->write_over(0, written);
  const auto snapshot = std::make_shared<const Page>(page->snapshot());
  page->write_over(0, Bytes(100, 0xEE));
  auto view = [&](std::uint64_t start, std::uint64_t end) {
    return bytes::BufferView<Page>(start, end, snapshot);
  };
  auto pieces_after_gaps = [] {
    Chain chain;
    // A 9-byte chain with data at 3 to 4 and at 8; the positions left between read as zeros.
    chain.apply_over(3, Item::Bytes{bytes::Bytes::copy_from(Bytes{7, 8})});
    chain.apply_vec_under(8, Bytes{9});
    return chain;
  };
  auto zero_piece_over_a_view = [&] {
    Chain chain = Chain::with_buffer(view(0, 6));
    // A 3-byte zero piece at offset 2, over a view of the snapshot's bytes 1 to 6, gives 1, 2, 0,
    // 0, 0, 6.
    chain.apply_over(2, Item::StaticZeroData{3});
    return chain;
  };

  const struct {
    std::string name;
    Chain chain;
    Bytes expected;
  } cases[] = {
      {"a view of a snapshot", Chain::with_buffer(view(10, 60)),
       Bytes(written.begin() + 10, written.begin() + 60)},
      {"pieces after gaps", pieces_after_gaps(), Bytes{0, 0, 0, 7, 8, 0, 0, 0, 9}},
      {"a zero piece over a view", zero_piece_over_a_view(), Bytes{1, 2, 0, 0, 0, 6}},
      {"an empty chain", Chain(), Bytes{}},
  };
  // One encoder for all, its buffer filled with other bytes first, so that a position left unwritten shows.
  RawEncoder encoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dirty = std::make_shared<Message<TestAttachment>>();
    dirty->attachments.push_back({std::string(200, '\xFF')});
    // 200 bytes of 0xFF go through the encoder before each case, so its buffer holds them.
    const bool filled = encoder.encode_into_buffer(NetworkRequestId{0}, Batch<TestAttachment>{dirty}).has_value();
    EXPECT_TRUE(filled);
    if (!filled) continue;
    auto message = std::make_shared<Message<Attachment<Page>>>();
    message->attachments.emplace_back(c.chain);
    // The attachment's length is the length the chain reads as.
    EXPECT_EQ(message->attachments[0].length(), c.expected.size());
    auto frame = encoder.encode_into_buffer(NetworkRequestId{1}, Batch<Attachment<Page>>{message});
    EXPECT_TRUE(frame);
    if (!frame) continue;
    auto decoded = decode_in_chunks(Bytes(frame->begin(), frame->end()), frame->size());
    EXPECT_TRUE(decoded) << decoded.error();
    if (!decoded) continue;
    const std::string text = attachment_text(decoded->at(0).messages.at(0), 0);
    EXPECT_EQ(Bytes(text.begin(), text.end()), c.expected);
  }
}

// The decoder's state after each step of one frame: a message of a protobuf item and two attachments.
// Feeds `bytes` to a decoder cut at `cuts`, as a reader that takes the frame's memory whenever it is offered
// and then writes the attachment's bytes straight into it: the frames decoded, and for each the bytes it
// had received when its memory was taken (none: it never was offered).
struct DirectDecoding {
  // The frames decoded, and for each one the bytes it had when its memory was offered.
  std::vector<Frame> frames;
  std::vector<std::optional<std::size_t>> offered_at;
};
DirectDecoding decode_directly(const Bytes& bytes, std::vector<std::size_t> cuts) {
  // The last cut is the whole input, so every byte gets fed.
  cuts.push_back(bytes.size());
  Decoder decoder;
  DirectDecoding out;
  std::optional<std::size_t> offered_at;
  std::size_t consumed = 0;
  std::size_t frame_start = 0;
  for (const std::size_t available : cuts) {
    for (;;) {
      // While the decoder offers attachment room, bytes past `consumed` are copied straight into
      // it and reported with attachment_filled before advance looks at the input.
      const std::span<std::uint8_t> room = decoder.attachment_room();
      if (!room.empty() && consumed < available) {
        const std::size_t count = std::min(room.size(), available - consumed);
        std::memcpy(room.data(), bytes.data() + consumed, count);
        decoder.attachment_filled(count);
        consumed += count;
      }
      auto progress = decoder.advance(std::span(bytes.data(), available), consumed);
      EXPECT_TRUE(progress);
      if (!progress) return out;
      if (*progress == DecodeResult::WantsMemory) {
        // Records how many of this frame's bytes had arrived when memory was offered, then takes
        // the offer.
        offered_at = available - frame_start;
        decoder.provide_memory(memory_for(decoder));
      } else if (*progress == DecodeResult::NeedsMemory) {
        decoder.provide_memory(memory_for(decoder));
      } else if (*progress == DecodeResult::Decoded) {
        out.frames.push_back(decoder.take());
        out.offered_at.push_back(std::exchange(offered_at, std::nullopt));
        // The next frame's bytes are counted from where this frame ended.
        frame_start = consumed;
      } else {
        // Waiting for data: move on to the next cut.
        break;
      }
    }
  }
  EXPECT_EQ(consumed, bytes.size());
  return out;
}

// Wherever the stream cuts a frame, even at each of its headers, it decodes the same; once every header
// is there and the last attachment is still arriving, its memory is offered and the rest goes straight in.
TEST(FrameDecoding, LastAttachmentReadStraightIntoMemoryWhereverTheFrameIsCut) {
  const std::vector<std::pair<std::uint64_t, std::vector<std::string>>> messages = {
      {1, {"ab"}}, {2, {"", "cd", std::string(300, 'e')}}};
  const Bytes frame = frame_of(9, messages);
  const std::size_t last_data = frame.size() - 300;  // where the last attachment's bytes start
  const auto whole = decode_in_chunks(frame, frame.size());
  ASSERT_TRUE(whole) << whole.error();
  // Tries every split of the frame into two pieces.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    const DirectDecoding decoded = decode_directly(frame, {cut});
    ASSERT_EQ(decoded.frames.size(), 1u) << cut;
    EXPECT_EQ(debug::debug(decoded.frames), debug::debug(*whole)) << cut;
    EXPECT_EQ(attachment_text(decoded.frames[0].messages[1], 2), std::string(300, 'e')) << cut;
    EXPECT_EQ(attachment_text(decoded.frames[0].messages[0], 0), "ab") << cut;
    const bool inside_last = cut >= last_data;
    // Memory is offered exactly when the first piece already holds every header, that is when it
    // reaches the start of the last attachment's data. Otherwise the frame is complete only in the
    // second piece, and its memory is needed, not offered.
    EXPECT_EQ(decoded.offered_at[0], inside_last ? std::optional(cut) : std::nullopt) << cut;
  }

  // Many small reads: the memory is taken at the first read that completes the headers.
  for (const std::size_t chunk : {1, 7, 64}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    std::vector<std::size_t> cuts;
    // Cuts every `chunk` bytes up to the frame's end.
    for (std::size_t at = chunk; at < frame.size(); at += chunk) cuts.push_back(at);
    const DirectDecoding decoded = decode_directly(frame, cuts);
    EXPECT_EQ(decoded.frames.size(), 1u);
    EXPECT_EQ(debug::debug(decoded.frames), debug::debug(*whole));
    EXPECT_TRUE(decoded.offered_at[0]);
    if (decoded.offered_at[0]) {
      // The offer comes at the first cut at or after last_data, which lies less than one chunk
      // past it.
      EXPECT_LT(*decoded.offered_at[0], last_data + chunk);
    }
  }
}

// Bytes handed to `advance` while the attachment is read directly are the attachment's own, and the frame
// ends with them: what follows in the same input is the next frame. The state shows the bytes missing.
TEST(FrameDecoding, FramesBackToBackAfterADirectRead) {
  // A frame with a 100-byte attachment, followed in the same buffer by a second frame.
  Bytes bytes = frame_of(1, {{10, {std::string(100, 'x')}}});
  const std::size_t first = bytes.size();
  const Bytes second = frame_of(2, {{20, {"yz"}}});
  bytes.insert(bytes.end(), second.begin(), second.end());
  Decoder decoder;
  std::size_t consumed = 0;
  // The first frame is 10+1+7+5+100 = 123 bytes. Sixty bytes short of its end, every header and 40
  // attachment bytes are in, so memory is offered for 100 bytes.
  ASSERT_EQ(*decoder.advance(std::span(bytes.data(), first - 60), consumed), DecodeResult::WantsMemory);
  EXPECT_EQ(decoder.memory_needed(), (std::vector<std::size_t>{100}));
  decoder.provide_memory(memory_for(decoder));
  // Once memory is given, the 40 bytes already present are consumed into it, and the decoder waits
  // for the other 60.
  ASSERT_EQ(*decoder.advance(std::span(bytes.data(), first - 60), consumed), DecodeResult::WaitingForData);
  EXPECT_EQ(consumed, first - 60);
  EXPECT_EQ(decoder.attachment_room().size(), 60u);
  EXPECT_EQ(debug::debug(decoder),
            "ReadingAttachment { decoded_message_len: " + std::to_string(first) +
                ", request_id: NetworkRequestId(1), messages: [DecodedMessage { protobuf_message: "
                "ResponseOperation { operation_id: 10, status: Ok, error_message: None, delegations_issued: [], "
                "hints: [], response_data: None }, attachments: Some(SharedDecodedAttachments { ranges: [(0, "
                "100)] }) }], missing: 60 }");

  // Given the whole buffer, the decoder takes exactly the 60 missing bytes and stops at the end of
  // the first frame.
  ASSERT_EQ(*decoder.advance(bytes, consumed), DecodeResult::Decoded);
  EXPECT_EQ(consumed, first);
  EXPECT_EQ(attachment_text(decoder.take().messages[0], 0), std::string(100, 'x'));
  EXPECT_TRUE(decoder.attachment_room().empty());
  // The second frame's attachment is complete in the buffer, so it may need memory before it
  // decodes.
  auto progress = decoder.advance(bytes, consumed);
  if (*progress == DecodeResult::NeedsMemory) {
    decoder.provide_memory(memory_for(decoder));
    progress = decoder.advance(bytes, consumed);
  }
  ASSERT_EQ(*progress, DecodeResult::Decoded);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(attachment_text(decoder.take().messages[0], 0), "yz");

  // Memory taken for a frame whose input has grown meanwhile past its end: the frame ends where it does.
  Decoder late;
  consumed = 0;
  // Forty bytes hold every header of the first frame and 17 attachment bytes, which is enough for
  // an offer.
  ASSERT_EQ(*late.advance(std::span(bytes.data(), 40), consumed), DecodeResult::WantsMemory);
  late.provide_memory(memory_for(late));
  // Though the input now holds both frames, decoding stops at the end of the first.
  ASSERT_EQ(*late.advance(bytes, consumed), DecodeResult::Decoded);
  EXPECT_EQ(consumed, first);
  EXPECT_EQ(attachment_text(late.take().messages[0], 0), std::string(100, 'x'));
}

TEST(FrameDecoding, DebugFormOfEachState) {
  // A 31-byte frame: the header (10), the item count (1), a 2-byte protobuf item (7), and
  // attachments of 2 and 1 bytes (7 and 6).
  Bytes frame = header(7, 1);
  frame.push_back(3);
  item(frame, 1, {0x08, 0x05});
  item(frame, 2, {'a', 'b'});
  item(frame, 2, {'c'});
  ASSERT_EQ(frame.size(), 31u);
  const std::string response =
      "ResponseOperation { operation_id: 5, status: Ok, error_message: None, delegations_issued: [], hints: "
      "[], "
      "response_data: None }";
  const std::string in_frame = "request_id: NetworkRequestId(7), remaining_messages: 1, ";
  const std::string no_protobuf = "current_message_protobuf: None, ";
  const std::string protobuf = "current_message_protobuf: Some(" + response + "), ";
  const std::string no_memory = "current_message_attachments: [], ";
  const std::string memory = "current_message_attachments: [(0, 2)], ";
  // Each step feeds the frame up to `available` bytes and expects the decoder's debug state.
  // Headers of 10 bytes and item headers of 5 move it between waiting for an item header and
  // waiting for item data, and the attachment ranges grow inside the block as items end.
  const struct {
    std::size_t available;
    std::string state;
  } steps[] = {
      {0, "None"},
      {10, "WaitingForMessageHeader { decoded_message_len: 10, " + in_frame + "decoded_messages: [] }"},
      {11, "WaitingForItemHeader { decoded_message_len: 11, " + in_frame + "remaining_items: 3, " +
               no_protobuf + no_memory + "current_item_index: 0, decoded_messages: [] }"},
      {16, "WaitingForItemData { decoded_message_len: 16, " + in_frame + "remaining_items: 3, " +
               no_protobuf + no_memory +
               "current_item_index: 0, item_type: Protobuf, item_length: 2, decoded_messages: [] }"},
      {18, "WaitingForItemHeader { decoded_message_len: 18, " + in_frame + "remaining_items: 2, " + protobuf +
               no_memory + "current_item_index: 1, decoded_messages: [] }"},
      {23, "WaitingForItemData { decoded_message_len: 23, " + in_frame + "remaining_items: 2, " + protobuf +
               no_memory +
               "current_item_index: 1, item_type: RawAttachment, item_length: 2, decoded_messages: [] }"},
      {25, "WaitingForItemHeader { decoded_message_len: 25, " + in_frame + "remaining_items: 1, " + protobuf +
               memory + "current_item_index: 2, decoded_messages: [] }"},
      {30, "WaitingForItemData { decoded_message_len: 30, " + in_frame + "remaining_items: 1, " + protobuf +
               memory +
               "current_item_index: 2, item_type: RawAttachment, item_length: 1, decoded_messages: [] }"},
      {31, "Decoded { request_id: NetworkRequestId(7), messages: [DecodedMessage { protobuf_message: " +
               response + ", attachments: Some(SharedDecodedAttachments { ranges: [(0, 2), (2, 3)] }) }] }"},
  };
  Decoder decoder;
  std::size_t consumed = 0;
  for (const auto& step : steps) {
    const std::span<const std::uint8_t> available(frame.data(), step.available);
    auto result = decoder.advance(available, consumed);
    ASSERT_TRUE(result) << step.available;
    // Only NeedsMemory is answered here. At 31 bytes the frame is complete and needs the 3 bytes
    // its attachments hold; the state is checked before memory is given, and then decoding
    // finishes.
    if (*result == DecodeResult::NeedsMemory) {
      EXPECT_EQ(
          debug::debug(decoder),
          "WaitingForMemory { decoded_message_len: 31, request_id: NetworkRequestId(7), messages: "
          "[DecodedMessage { protobuf_message: " +
              response +
              ", attachments: Some(SharedDecodedAttachments { ranges: [(0, 2), (2, 3)] }) }], sizes: [3], "
              "memory_provided: false }");
      decoder.provide_memory(memory_for(decoder));
      ASSERT_TRUE(decoder.advance(available, consumed));
    }
    EXPECT_EQ(debug::debug(decoder), step.state) << step.available;
  }
  (void)decoder.take();
  // take leaves the decoder empty, ready for a new frame.
  EXPECT_EQ(debug::debug(decoder), "None");
}

// A stream that accepts no bytes, or fails every write.
class RefusingWriter {
 public:
  using executor_type = asio::io_context::executor_type;
  // Every write completes through post with error_ and zero bytes. An empty error stands for a
  // write that succeeded but took nothing.
  RefusingWriter(asio::io_context& io, boost::system::error_code error)
      : executor_(io.get_executor()), error_(error) {}
  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers&, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          // Posting makes the completion run later on the io_context, not inside the call.
          asio::post(executor_, [handler = std::move(handler), error = error_]() mutable {
            std::move(handler)(error, 0);
          });
        },
        token);
  }

 private:
  executor_type executor_;
  boost::system::error_code error_;
};

// Both cases end in TransferFailed naming the peer; a write of zero bytes counts as a failure too.
TEST(FrameWriting, StreamsThatTakeNothingFailTheTransfer) {
  const struct {
    std::string name;
    boost::system::error_code error;
    std::string result;
  } cases[] = {
      {"zero bytes accepted",
       {},
       "TransferFailed(Failed to write message to 10.0.0.1:7000: write accepted zero bytes)"},
      {"write error", asio::error::broken_pipe,
       "TransferFailed(Failed to write message to 10.0.0.1:7000: " +
           asio::error::make_error_code(asio::error::broken_pipe).message() + ")"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RefusingWriter writer(io, c.error);
    RawEncoder encoder;
    auto message = std::make_shared<Message<TestAttachment>>();
    message->attachments.push_back({"data"});
    const Batch<TestAttachment> batch{message};
    std::string result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto written =
              co_await encoder.encode_into(asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 7000),
                                           NetworkRequestId{1}, batch, writer);
          result = written ? "written" : debug::debug(written.error());
        },
        asio::detached);
    // run returns once the coroutine is done, since no other work is queued.
    io.run();
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// Decoders reading from local stream pairs, with attachment blocks from a real arena.
class StreamDecoding : public ::testing::Test {
 protected:
  using Stream = asio::local::stream_protocol::socket;
  using ArenaDecoder = RawProtocol<>::Decoder;
  using ArenaFrame = ArenaDecoder::Frame;

  struct Pipe {
    // connect_pair joins the two ends: tests write on `writer` and decoders read from `reader`.
    explicit Pipe(asio::io_context& io) : reader(io), writer(io) {
      asio::local::connect_pair(reader, writer);
    }
    // asio::write blocks until every byte is in the socket, so more than its buffer holds needs
    // write_behind.
    void write(const Bytes& bytes) { asio::write(writer, asio::buffer(bytes)); }
    // From a thread of its own: for frames larger than the socket's buffer.
    std::future<void> write_behind(Bytes bytes) {
      // The thread holds `this`, so the pipe must outlive the returned future. Its writes progress
      // while settle drains `reader` on the test thread.
      return std::async(std::launch::async, [this, bytes = std::move(bytes)] { write(bytes); });
    }
    Stream reader;
    Stream writer;
  };

  // One decode_from call run as a task of its own.
  struct Decoding {
    // Set when decode_from returns, to a frame or an error.
    std::optional<std::expected<ArenaFrame, NetworkError>> result;
    // Set when the task ends by an exception, which is how the cancelled call here ends.
    bool cancelled = false;
  };

  std::shared_ptr<Decoding> start(ArenaDecoder& decoder, Pipe& pipe,
                                  asio::cancellation_signal* cancel = nullptr) {
    auto decoding = std::make_shared<Decoding>();
    // decoder and pipe are captured by reference, so both must outlive the task.
    auto body = [&decoder, &pipe, decoding, this]() -> asio::awaitable<void> {
      decoding->result = co_await decoder.decode_from(peer_, pipe.reader);
    };
    auto finish = [decoding](std::exception_ptr error) { decoding->cancelled = error != nullptr; };
    if (cancel) {
      // With a signal, its slot is bound to the task, so emitting it cancels the decode.
      asio::co_spawn(io_, std::move(body), asio::bind_cancellation_slot(cancel->slot(), finish));
    } else {
      asio::co_spawn(io_, std::move(body), finish);
    }
    // Runs the task until it blocks, so the returned state already shows whether a frame came at
    // once.
    settle();
    return decoding;
  }

  // Runs whatever is ready, stream reads included, until nothing more is.
  void settle() {
    io_.restart();
    // poll returns how many handlers it ran; zero means nothing was ready.
    while (io_.poll() != 0) {
    }
  }

  // Settles until the call has an outcome, for at most ten seconds.
  void settle_until_done(const Decoding& decoding) {
    // Polls again and again, because a write_behind thread may deliver more bytes between polls.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!decoding.result && !decoding.cancelled && std::chrono::steady_clock::now() < give_up) settle();
  }

  std::string text(const Decoding& decoding) const {
    // The outcome as text: "waiting", "cancelled", the error's debug form, or the frame's request
    // id.
    if (!decoding.result) return decoding.cancelled ? "cancelled" : "waiting";
    if (!*decoding.result) return debug::debug(decoding.result->error());
    return debug::debug((*decoding.result)->request_id);
  }

  asio::io_context io_;
  const asio::ip::tcp::endpoint peer_{asio::ip::make_address("10.0.0.1"), 7000};
};

// A peer that always has more to send: every read is filled to the brim with back-to-back frames. Records
// how much room each read offered.
class EndlessReader {
 public:
  using executor_type = asio::io_context::executor_type;
  // `frame` is repeated without end.
  EndlessReader(asio::io_context& io, Bytes frame) : executor_(io.get_executor()), frame_(std::move(frame)) {}
  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    std::size_t size = 0;
    for (auto buffer = asio::buffer_sequence_begin(buffers); buffer != asio::buffer_sequence_end(buffers);
         ++buffer) {
      auto* bytes = static_cast<std::uint8_t*>(asio::mutable_buffer(*buffer).data());
      // position_ carries on across reads, so frames go on where the last read stopped, even when
      // a frame is split between two reads.
      for (std::size_t i = 0; i < buffer->size(); ++i, ++position_) bytes[i] = frame_[position_ % frame_.size()];
      size += buffer->size();
    }
    // Each read's size is recorded before it completes; the test stops after the third.
    offered.push_back(size);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, size](auto handler) {
          asio::post(executor_, [handler = std::move(handler), size]() mutable {
            std::move(handler)(boost::system::error_code(), size);
          });
        },
        token);
  }

  std::vector<std::size_t> offered;

 private:
  executor_type executor_;
  Bytes frame_;
  std::size_t position_ = 0;
};

// However fast the peer, a read takes no more than the room the decoder's fixed buffer has left.
TEST_F(StreamDecoding, AFastPeerNeverGrowsTheReadBuffer) {
  // An arena of one block. These frames have no attachments, so none of it is used.
  ArenaDecoder decoder(std::make_shared<ArenaBlockSource>(1));
  EndlessReader reader(io_, frame_of(5, {{1, {}}}));
  std::size_t decoded = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Decodes until three reads have been asked for; a wrong frame or an error ends the loop
        // early.
        while (reader.offered.size() < 3) {
          auto frame = co_await decoder.decode_from(peer_, reader);
          if (!frame || frame->request_id != NetworkRequestId{5}) co_return;
          ++decoded;
        }
      },
      asio::detached);
  io_.run();
  // Each frame is 18 bytes (header 10, count 1, item header 5, protobuf 2), so two reads of up to
  // 3 MiB hold far more than 100000.
  EXPECT_GT(decoded, 100000u);
  ASSERT_EQ(reader.offered.size(), 3u);
  // No read offered more room than one frame of the largest size.
  for (const std::size_t room : reader.offered) EXPECT_LE(room, MAX_BATCH_MESSAGE_SIZE);
}

TEST_F(StreamDecoding, FramesFromAStream) {
  ArenaDecoder decoder(std::make_shared<ArenaBlockSource>(1));
  Pipe pipe(io_);
  Bytes two = frame_of(1, {{1, {"x"}}});
  const Bytes second = frame_of(2, {{2, {}}});
  two.insert(two.end(), second.begin(), second.end());
  // Both frames go in one write, followed by a header that claims zero messages.
  pipe.write(two);
  pipe.write(header(3, 0));
  std::vector<std::string> results;
  for (int i = 0; i < 3; ++i) results.push_back(text(*start(decoder, pipe)));
  // The third error has no peer prefix, unlike the next test, where the bad header is all the
  // stream holds.
  EXPECT_THAT(results, ::testing::ElementsAre("NetworkRequestId(1)", "NetworkRequestId(2)",
                                              "InputError(Invalid message count: 0)"));
}

TEST_F(StreamDecoding, ErrorFoundAfterAReadIsWrapped) {
  ArenaDecoder decoder(std::make_shared<ArenaBlockSource>(1));
  Pipe pipe(io_);
  pipe.write(header(3, 0));
  // An error found after a read is wrapped with the peer's address.
  EXPECT_EQ(text(*start(decoder, pipe)),
            "InputError(Failed to decode message from 10.0.0.1:7000: InputError(Invalid message count: 0))");
}

TEST_F(StreamDecoding, EndOfStreamInsideAFrameClosesTheConnection) {
  ArenaDecoder decoder(std::make_shared<ArenaBlockSource>(1));
  Pipe pipe(io_);
  const Bytes frame = frame_of(1, {{1, {"abc"}}});
  // The frame lacks its last byte and the writer closes, so the decoder reports ConnectionClosed
  // and no partial frame.
  pipe.write(Bytes(frame.begin(), frame.end() - 1));
  pipe.writer.close();
  EXPECT_EQ(text(*start(decoder, pipe)), "ConnectionClosed");
}

// With all the arena's memory held by an attachment, a frame with attachments waits and one without does
// not; the memory comes back when the last reference to the attachments stored in it goes, and the waiting
// frame then completes.
TEST_F(StreamDecoding, ExhaustedArenaHoldsUpOnlyFramesWithAttachments) {
  const auto blocks = std::make_shared<ArenaBlockSource>(1);
  ArenaDecoder holder(blocks), waiter(blocks), plain(blocks);
  Pipe held_pipe(io_), waiting_pipe(io_), plain_pipe(io_);
  // An attachment of MAX_ITEM_SIZE takes the only block whole.
  const std::string whole_arena(MAX_ITEM_SIZE, 'h');
  // Written from a thread, because the frame is larger than the socket's buffer.
  std::future<void> writer = held_pipe.write_behind(frame_of(1, {{1, {whole_arena}}}));
  waiting_pipe.write(frame_of(2, {{2, {"payload"}}}));
  plain_pipe.write(frame_of(3, {{3, {}}}));

  auto held = start(holder, held_pipe);
  settle_until_done(*held);
  writer.get();
  auto waiting = start(waiter, waiting_pipe);
  auto without_attachments = start(plain, plain_pipe);
  EXPECT_EQ(text(*held), "NetworkRequestId(1)");
  // The waiting frame's 7-byte attachment needs 64 bytes, which the held frame has taken. The
  // frame without attachments decodes anyway.
  EXPECT_EQ(text(*waiting), "waiting");
  EXPECT_EQ(text(*without_attachments), "NetworkRequestId(3)");

  // An owned handle to the attachment keeps its block lent after the frame itself is dropped.
  std::optional<ArcAttachment<ArenaBlock>> kept = (*held->result)->messages[0].attachments->get_owned(0);
  held.reset();
  settle();
  // Dropping the frame is not enough while the handle lives.
  EXPECT_EQ(text(*waiting), "waiting");
  const auto kept_bytes = kept->get();
  EXPECT_EQ(std::string(kept_bytes.begin(), kept_bytes.end()), whole_arena);

  kept.reset();
  // Releasing the last handle returns the block, and the waiting decode completes.
  settle();
  ASSERT_EQ(text(*waiting), "NetworkRequestId(2)");
  EXPECT_EQ(attachment_text((*waiting->result)->messages[0], 0), "payload");
}

// A frame that fails takes no attachment memory, however far it got: the whole arena stays free for the
// next frame while the failed decoder still lives.
TEST_F(StreamDecoding, FailedFramesHoldNoMemory) {
  // Builds a frame from raw item lists, one list per message.
  auto frame = [](std::vector<std::vector<std::pair<std::uint8_t, Bytes>>> messages) {
    Bytes out = header(9, static_cast<std::uint16_t>(messages.size()));
    for (const auto& items : messages) {
      out.push_back(static_cast<std::uint8_t>(items.size()));
      for (const auto& [type, data] : items) item(out, type, data);
    }
    return out;
  };
  // Each frame fails partway through decoding. The cases are attachments over one block, a
  // protobuf item after an attachment, and a bad protobuf in a second message after a message
  // whose attachment needed memory.
  const struct {
    std::string name;
    Bytes frame;
  } cases[] = {
      {"too large for memory", frame({{{1, {}}, {2, Bytes(1310720, 1)}, {2, Bytes(1048576, 2)}}})},
      {"protobuf item after an attachment", frame({{{1, {}}, {2, {1}}, {1, {}}}})},
      {"bad protobuf after a message with attachments",
       frame({{{1, {}}, {2, Bytes(1000, 3)}}, {{1, {0x08, 0x80}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = std::make_shared<ArenaBlockSource>(1);
    // The failing decoder stays alive in the optional for the whole case, so any memory it held
    // would still be lent.
    auto failing = std::make_optional<ArenaDecoder>(blocks);
    ArenaDecoder next(blocks);
    Pipe failing_pipe(io_), next_pipe(io_);
    std::future<void> writer = failing_pipe.write_behind(c.frame);
    auto failed = start(*failing, failing_pipe);
    settle_until_done(*failed);
    writer.get();
    EXPECT_TRUE(failed->result);
    if (failed->result) {
      EXPECT_EQ(failed->result->error().kind(), NetworkError::Kind::InputError);
    }

    // This frame needs the whole block, so it decodes only if the failed frame holds none.
    writer = next_pipe.write_behind(frame_of(2, {{2, {std::string(MAX_ITEM_SIZE, 'n')}}}));
    auto decoding = start(next, next_pipe);
    settle_until_done(*decoding);
    writer.get();
    EXPECT_EQ(text(*decoding), "NetworkRequestId(2)");
  }
}

// A call abandoned while it waits for memory loses nothing: the next call on the same decoder completes
// the frame from what the first one read.
TEST_F(StreamDecoding, CallCancelledWhileWaitingForMemoryResumes) {
  const auto blocks = std::make_shared<ArenaBlockSource>(1);
  ArenaDecoder holder(blocks), decoder(blocks);
  Pipe held_pipe(io_), pipe(io_);
  // The holder's frame takes the only block.
  std::future<void> writer = held_pipe.write_behind(frame_of(1, {{1, {std::string(MAX_ITEM_SIZE, 'h')}}}));
  pipe.write(frame_of(2, {{7, {"first", "second"}}}));
  auto held = start(holder, held_pipe);
  settle_until_done(*held);
  writer.get();
  ASSERT_EQ(text(*held), "NetworkRequestId(1)");

  asio::cancellation_signal cancel;
  // The frame with two attachments waits for the memory that the holder keeps.
  auto abandoned = start(decoder, pipe, &cancel);
  EXPECT_EQ(text(*abandoned), "waiting");
  // Cancelling ends the waiting call, while the decoder keeps what it had read.
  cancel.emit(asio::cancellation_type::all);
  settle();
  EXPECT_EQ(text(*abandoned), "cancelled");

  held.reset();
  // Dropping `held` frees the block, and a new call on the same decoder finishes the frame.
  auto resumed = start(decoder, pipe);
  ASSERT_EQ(text(*resumed), "NetworkRequestId(2)");
  const auto& message = (*resumed->result)->messages.at(0);
  EXPECT_EQ(message.protobuf_message.operation_id(), 7u);
  EXPECT_EQ(attachment_text(message, 0), "first");
  EXPECT_EQ(attachment_text(message, 1), "second");
}

// Memory is lent as its last borrower left it, never cleared, yet an attachment shows exactly the bytes
// received for it: nothing of an earlier answer in the same memory shows through a later one. Attachments
// without bytes take no memory.
TEST_F(StreamDecoding, AttachmentsShowOnlyTheBytesReceivedForThem) {
  // One block of 2097152 bytes.
  const std::size_t capacity = MAX_ITEM_SIZE;
  const auto blocks = std::make_shared<ArenaBlockSource>(1);
  ArenaDecoder decoder(blocks);
  Pipe pipe(io_);
  std::future<void> writer = pipe.write_behind(frame_of(1, {{1, {std::string(capacity / 2, 'x')}}}));
  auto earlier = start(decoder, pipe);
  settle_until_done(*earlier);
  writer.get();
  ASSERT_EQ(text(*earlier), "NetworkRequestId(1)");
  // The address of the memory that the 1 MiB attachment was written into.
  const std::uint8_t* const memory = (*earlier->result)->messages[0].attachments->get_owned(0).get().data();
  earlier.reset();
  // With the frame dropped, the whole block is free again.
  EXPECT_EQ(blocks->available(), capacity);

  // Between half and all of the earlier answer's size: the same memory is lent again.
  const std::vector<std::string> later = {std::string(600 * 1024, 'y'), "", "abc", std::string(1000, 'z')};
  // The attachments of message 2 total 614400 + 0 + 3 + 1000 = 615403 bytes. Message 3's two empty
  // attachments take no memory.
  writer = pipe.write_behind(frame_of(2, {{2, later}, {3, {"", ""}}}));
  auto decoded = start(decoder, pipe);
  settle_until_done(*decoded);
  writer.get();
  ASSERT_EQ(text(*decoded), "NetworkRequestId(2)");
  const auto& messages = (*decoded->result)->messages;
  // Same address: the memory is lent again without being cleared.
  EXPECT_EQ(messages[0].attachments->get_owned(0).get().data(), memory);
  for (std::size_t i = 0; i < later.size(); ++i) {
    // Each attachment has exactly its received length, so the earlier 'x' bytes past it never
    // show.
    EXPECT_EQ(messages[0].attachments->get_owned(i).get().size(), later[i].size()) << i;
    EXPECT_EQ(attachment_text(messages[0], i), later[i]) << i;
  }
  EXPECT_EQ(messages[1].attachments->size(), 2u);
  EXPECT_TRUE(messages[1].attachments->get_owned(0).get().empty());
  // The 615403 bytes are rounded up to 1048576, half the block, and that half is what stays in
  // use.
  EXPECT_EQ(blocks->available(), capacity / 2);
}

// A frame's last attachment is read from the stream straight into its memory, taken whole as soon as the
// frame's headers are there; its rest arrives in many small reads, and the frames behind it, sent with its
// last bytes in one write, come out of the same reads, each with its own bytes.
TEST_F(StreamDecoding, LastAttachmentGoesStraightIntoItsMemory) {
  const auto blocks = std::make_shared<ArenaBlockSource>(2);
  ArenaDecoder decoder(blocks);
  Pipe pipe(io_);
  std::string data(1024 * 1024, 'd');
  // Puts a letter at every 4096th byte, so that bytes landing in the wrong place would not compare
  // equal.
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
  const Bytes frame = frame_of(1, {{1, {"first"}}, {2, {"", data}}});
  const std::size_t head = frame.size() - data.size() + 1000;  // every header and 1000 bytes of data
  pipe.write(Bytes(frame.begin(), frame.begin() + head));
  auto decoding = start(decoder, pipe);
  EXPECT_EQ(text(*decoding), "waiting");
  // Memory is taken at once: 64 bytes for "first" (5 rounded up) and the whole 1 MiB attachment,
  // whose rest then arrives straight into it.
  EXPECT_EQ(blocks->available(), 2 * MAX_ITEM_SIZE - 64 - data.size());

  std::size_t at = head;
  // The rest arrives 64 KiB at a time, and the call keeps waiting.
  for (; frame.size() - at > 64 * 1024; at += 64 * 1024) {
    pipe.write(Bytes(frame.begin() + at, frame.begin() + at + 64 * 1024));
    settle();
    EXPECT_EQ(text(*decoding), "waiting") << at;
  }
  // The last bytes and two more frames go in one write.
  Bytes rest(frame.begin() + at, frame.end());
  const Bytes second = frame_of(2, {{3, {std::string(3000, 's')}}});
  const Bytes third = frame_of(3, {{4, {}}});
  rest.insert(rest.end(), second.begin(), second.end());
  rest.insert(rest.end(), third.begin(), third.end());
  pipe.write(rest);
  settle();
  ASSERT_EQ(text(*decoding), "NetworkRequestId(1)");
  const auto& messages = (*decoding->result)->messages;
  EXPECT_EQ(attachment_text(messages[0], 0), "first");
  EXPECT_EQ(attachment_text(messages[1], 0), "");
  EXPECT_TRUE(attachment_text(messages[1], 1) == data);

  pipe.writer.close();  // the frames behind were read already
  // The frames behind come from bytes the decoder already read, and then the end of the stream
  // gives ConnectionClosed.
  auto next = start(decoder, pipe);
  ASSERT_EQ(text(*next), "NetworkRequestId(2)");
  EXPECT_EQ(attachment_text((*next->result)->messages[0], 0), std::string(3000, 's'));
  EXPECT_EQ(text(*start(decoder, pipe)), "NetworkRequestId(3)");
  EXPECT_EQ(text(*start(decoder, pipe)), "ConnectionClosed");
}

// When the frame's memory cannot be had at once, the frame is buffered whole as before and waits for its
// memory, holding none, once it is complete.
TEST_F(StreamDecoding, WithoutMemoryAtOnceTheFrameIsBufferedWhole) {
  const auto blocks = std::make_shared<ArenaBlockSource>(1);
  // 1048577 bytes round up to the block's full 2097152, so none is left for the frame.
  auto held = blocks->try_allocate({MAX_ITEM_SIZE / 2 + 1});
  ASSERT_TRUE(held);
  ArenaDecoder decoder(blocks);
  Pipe pipe(io_);
  const std::string data(MAX_ITEM_SIZE / 2, 'w');
  const Bytes frame = frame_of(5, {{5, {data}}});
  // Every header and 10 bytes of the attachment.
  const std::size_t head = frame.size() - data.size() + 10;
  pipe.write(Bytes(frame.begin(), frame.begin() + head));
  auto decoding = start(decoder, pipe);
  EXPECT_EQ(text(*decoding), "waiting");
  // Still 0 available: the frame has taken nothing while it waits.
  EXPECT_EQ(blocks->available(), 0u);

  // The rest is written from a thread while the loop settles, since the frame is now buffered
  // whole.
  std::future<void> writer = pipe.write_behind(Bytes(frame.begin() + head, frame.end()));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (writer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    settle();
  }
  writer.get();
  settle();
  // Every byte has arrived, yet the frame still waits for memory.
  EXPECT_EQ(text(*decoding), "waiting");

  held.reset();
  settle();
  ASSERT_EQ(text(*decoding), "NetworkRequestId(5)");
  EXPECT_TRUE(attachment_text((*decoding->result)->messages[0], 0) == data);
  // The 1048576-byte attachment takes half the block.
  EXPECT_EQ(blocks->available(), MAX_ITEM_SIZE / 2);
}

// No frame waits for memory while it holds some, so frames that share the arena never wait for each other
// for ever: a frame of many messages with empty attachments takes none, and of two frames that each need
// most of the arena, one decodes while the other waits holding nothing, and then the other.
TEST_F(StreamDecoding, FramesSharingTheArenaNeverWaitForEachOtherForEver) {
  const auto blocks = std::make_shared<ArenaBlockSource>(2);
  ArenaDecoder first(blocks), second(blocks), many(blocks);
  Pipe first_pipe(io_), second_pipe(io_), many_pipe(io_);
  // Each 700 KiB part rounds up to 1 MiB. One frame takes 3 MiB of the 4 MiB arena, so two frames
  // cannot both fit.
  const std::string part(700 * 1024, 'p');
  const Bytes most_of_the_arena = frame_of(1, {{1, {part}}, {2, {part}}, {3, {part}}});
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> empty_attachments;
  // 101 messages, each with one empty attachment, need no memory at all.
  for (std::uint64_t i = 0; i < 101; ++i) empty_attachments.push_back({i, {""}});
  many_pipe.write(frame_of(3, empty_attachments));
  std::future<void> writers[] = {first_pipe.write_behind(most_of_the_arena),
                                 second_pipe.write_behind(most_of_the_arena)};
  std::shared_ptr<Decoding> decodings[] = {start(first, first_pipe), start(second, second_pipe)};
  auto written = [&] {
    return std::all_of(std::begin(writers), std::end(writers),
                       [](const auto& writer) { return writer.wait_for(0s) == std::future_status::ready; });
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Settles until both frames are written and one of them has decoded, for at most ten seconds.
  while ((!written() || (!decodings[0]->result && !decodings[1]->result)) &&
         std::chrono::steady_clock::now() < give_up) {
    settle();
  }
  ASSERT_TRUE(written());
  settle();
  // Exactly one frame decoded. The other waits holding nothing, so 4 MiB - 3 MiB stays free.
  ASSERT_NE(decodings[0]->result.has_value(), decodings[1]->result.has_value());
  const std::size_t done = decodings[0]->result ? 0 : 1;
  EXPECT_EQ(text(*decodings[done]), "NetworkRequestId(1)");
  EXPECT_EQ(text(*decodings[1 - done]), "waiting");
  EXPECT_EQ(blocks->available(), 2 * MAX_ITEM_SIZE - 3 * 1024 * 1024);

  auto without_memory = start(many, many_pipe);
  // The frame without memory decodes even while the other waits.
  EXPECT_EQ(text(*without_memory), "NetworkRequestId(3)");
  EXPECT_EQ((*without_memory->result)->messages.size(), 101u);

  // Dropping the decoded frame frees its 3 MiB, and the other frame completes.
  decodings[done].reset();
  settle_until_done(*decodings[1 - done]);
  ASSERT_EQ(text(*decodings[1 - done]), "NetworkRequestId(1)");
  EXPECT_EQ(attachment_text((*decodings[1 - done]->result)->messages[2], 0), part);
}

// A frame that needs more memory than the whole arena could never have it: it is a decoding error at once
// (its connection closes), and other decoders of the arena go on decoding.
TEST_F(StreamDecoding, AFrameNeedingMoreThanTheWholeArenaFailsAlone) {
  const auto blocks = std::make_shared<ArenaBlockSource>(1);
  ArenaDecoder failing(blocks), other(blocks);
  Pipe failing_pipe(io_), other_pipe(io_);
  // Each 1048577-byte attachment is in a message of its own and rounds up to a 2097152-byte block.
  // That makes 4194304 bytes in all, more than the one-block arena.
  const std::string half(MAX_ITEM_SIZE / 2 + 1, 'a');
  std::future<void> writer = failing_pipe.write_behind(frame_of(1, {{1, {half}}, {2, {half}}}));
  other_pipe.write(frame_of(2, {{2, {"attachment"}}}));
  auto failed = start(failing, failing_pipe);
  settle_until_done(*failed);
  writer.get();
  EXPECT_EQ(text(*failed),
            "InputError(Failed to decode message from 10.0.0.1:7000: InputError(Frame needs 4194304 bytes of "
            "attachment memory, more than the arena's 2097152))");
  auto decoded = start(other, other_pipe);
  EXPECT_EQ(text(*decoded), "NetworkRequestId(2)");
  // The other frame's 10-byte attachment holds 64 bytes; the failed frame holds none.
  EXPECT_EQ(blocks->available(), MAX_ITEM_SIZE - 64);
}

// Each call records on a context of its own: the leaf timer marked at every read and the bytes each read
// brought, sent when the call returns.
TEST_F(StreamDecoding, EachCallRecordsItsReads) {
  ostrel_test_support::UdpReceiver receiver;
  const auto clock = std::make_shared<ostrel_test_support::ManualClock>();
  // The env tag st.pr.re.ce is also sent split into stage, provider, region and cell.
  auto tags = context::InstanceTags::create("svc", "hst", "st.pr.re.ce");
  ASSERT_TRUE(tags);
  auto factory = context::ContextFactory::create(std::nullopt, receiver.address(), *tags, clock);
  ASSERT_TRUE(factory) << factory.error();
  // Decoders from this protocol send their metrics through the factory's client to the receiver.
  const auto protocol = RawProtocol<>::create(*factory, 1);
  auto decoder = protocol.new_decoder();
  Pipe pipe(io_);
  const Bytes frame = frame_of(4, {{1, {"attachment"}}});
  // Seven bytes arrive first, then the rest after the clock moves 5 µs, making two reads.
  pipe.write(Bytes(frame.begin(), frame.begin() + 7));
  auto decoding = start(decoder, pipe);
  EXPECT_EQ(text(*decoding), "waiting");
  clock->advance(5us);
  pipe.write(Bytes(frame.begin() + 7, frame.end()));
  settle();
  ASSERT_EQ(text(*decoding), "NetworkRequestId(4)");

  const std::string defaults = "host:hst,service:svc,env:st.pr.re.ce,stage:st,provider:pr,region:re,cell:ce";
  const std::string leaf = "|ms|#op:decode_from,component:raw_decoder," + defaults;
  const std::string context =
      "|#op:decode_from,component:raw_decoder,status:success,success:true," + defaults;
  // The leaf timer's read_buffer marks are 0 and 5 µs, one per read, and the bytes_read histogram
  // has one sample per read, 7 and the rest. Remaining and request come once for the leaf and once
  // for the context. The sends are compared in any order.
  EXPECT_THAT(
      receiver.receive(8),
      ::testing::UnorderedElementsAre(
          "ostrel.network.raw_decoder.decode_from.read_buffer:0" + leaf,
          "ostrel.network.raw_decoder.decode_from.read_buffer:5" + leaf,
          "ostrel.network.raw_decoder.decode_from.remaining:0" + leaf,
          "ostrel.network.raw_decoder.decode_from.request:5" + leaf,
          "ostrel.network.raw_decoder.bytes_read.histogram:7|h" + context,
          fmt::format("ostrel.network.raw_decoder.bytes_read.histogram:{}|h", frame.size() - 7) + context,
          "ostrel.remaining.micros:5|ms" + context, "ostrel.request.micros:5|ms" + context));
}

}  // namespace
}  // namespace sollan_common::network
