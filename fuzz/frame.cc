// A data server's byte stream, read as the client reads it: frames decoded by the production decoder over
// the production arena, in read sizes the input chooses, and every decoded frame handed to what the client
// does with an answer (the handshake's judgement, the attempt's judgement, every answer reader, the hints
// of an unknown request, the debug forms).
//
// Input: a count n (0..7), n read sizes (1..256 each, used in turn), then the stream.
// Properties: decoding does not depend on how the stream is cut into reads; what the decoder takes for a
// frame, the test server's independent frame parser reads the same way; the arena has all its memory back
// once the frames are gone; a server's slot count never grows the pool past its maximum.

#include <google/protobuf/util/message_differencer.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/service/client/requests.h"
#include "ostrel_client/service/network/delegate.h"
#include "ostrel_client/service/network/retry.h"
#include "ostrel_client/service/network/slot_pool.h"
#include "ostrel_test_support/frames.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/network/raw.h"

namespace {

namespace asio = boost::asio;
namespace net = sollan_common::network;
using namespace ostrel_client::service;
using ostrel_fuzz::check;

// Two blocks' worth: room for any one frame within the limits.
constexpr std::size_t kArenaBlocks = 2;

// A stream that hands out the input in the chosen read sizes, then its end.
class ScriptedStream {
 public:
  ScriptedStream(asio::any_io_executor executor, std::span<const std::uint8_t> bytes,
                 std::vector<std::size_t> sizes)
      : executor_(std::move(executor)), bytes_(bytes), sizes_(std::move(sizes)) {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& room, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, room](auto handler) {
          const std::size_t wanted = sizes_.empty() ? bytes_.size() : sizes_[next_++ % sizes_.size()];
          const std::size_t count = std::min({wanted, asio::buffer_size(room), bytes_.size()});
          asio::buffer_copy(room, asio::buffer(bytes_.data(), count));
          bytes_ = bytes_.subspan(count);
          const auto error = count == 0 ? asio::error::eof : boost::system::error_code();
          asio::post(executor_, [handler = std::move(handler), error, count]() mutable {
            std::move(handler)(error, count);
          });
        },
        token);
  }

 private:
  asio::any_io_executor executor_;
  std::span<const std::uint8_t> bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

class NoHints final : public HintCache {
 public:
  std::chrono::nanoseconds ttl() const override { return std::chrono::seconds(1); }
  std::chrono::steady_clock::time_point now() const override { return {}; }
  void insert_inode(sollan_common::types::InodeIdV1, ostrel_client::vfs::InodeType,
                    ostrel_client::vfs::InodeAttributes, std::chrono::steady_clock::time_point,
                    ostrel_client::vfs::JournalNonce) override {
    ++inserted;
  }
  void try_insert_file_data(sollan_common::types::InodeIdV1, sollan_common::types::FileOffset,
                            sollan_common::bytes::Bytes) override {
    ++inserted;
  }
  void insert_directory_entry(sollan_common::types::InodeIdV1, sollan_common::types::DirectoryEntryName,
                              sollan_common::types::InodeIdV1) override {
    ++inserted;
  }
  std::size_t inserted = 0;
};

class NoDelegations final : public DelegationNotes {
 public:
  void note_active_delegation_from_server(sollan_common::types::InodeIdV1) override {}
};

// A decoded frame as plain values, kept after its arena memory is given back.
struct FrameCopy {
  std::uint64_t request_id = 0;
  std::vector<file_protocol::ResponseOperation> messages;
  std::vector<std::vector<std::string>> attachments;
  std::string debug_form;
};

struct Decoded {
  std::vector<FrameCopy> frames;
  std::optional<net::NetworkError> end;  // why reading stopped
};

std::string attachment_text(const net::SharedDecodedAttachments<AttachmentBlock>& attachments,
                            std::size_t i) {
  const auto bytes = attachments.get_owned(i).get();
  return std::string(bytes.begin(), bytes.end());
}

FrameCopy copy_of(const net::Received<ResponseBatch>& frame) {
  FrameCopy copy{frame.request_id.value, {}, {}, sollan_common::debug::debug(frame)};
  for (const auto& message : frame.messages) {
    copy.messages.push_back(message.protobuf_message);
    auto& attachments = copy.attachments.emplace_back();
    const std::size_t count = message.attachments ? message.attachments->size() : 0;
    for (std::size_t a = 0; a < count; ++a) attachments.push_back(attachment_text(*message.attachments, a));
  }
  return copy;
}

void handle_as_client(const net::Received<ResponseBatch>& frame);

// Each frame is handled and copied, then dropped before the next is read, as the client's reader does.
asio::awaitable<Decoded> decode_all(std::shared_ptr<net::ArenaBlockSource> arena,
                                    std::span<const std::uint8_t> stream, std::vector<std::size_t> sizes,
                                    bool handle) {
  ScriptedStream reader(co_await asio::this_coro::executor, stream, std::move(sizes));
  auto decoder =
      net::RawProtocol<net::ArenaBlockSource, file_protocol::ResponseOperation>(arena).new_decoder();
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 7000);
  Decoded decoded;
  for (;;) {
    auto frame = co_await decoder.decode_from(peer, reader);
    if (!frame) {
      decoded.end = std::move(frame.error());
      co_return decoded;
    }
    decoded.frames.push_back(copy_of(*frame));
    if (handle) handle_as_client(*frame);
  }
}

// The test server's reading of the same stream must give the same frames, message by message.
void compare_with_reference(std::span<const std::uint8_t> stream, const Decoded& decoded) {
  std::string_view rest(reinterpret_cast<const char*>(stream.data()), stream.size());
  for (const auto& frame : decoded.frames) {
    auto parsed = ostrel_test_support::parse_frame(rest);
    const auto* whole = std::get_if<ostrel_test_support::ParsedFrame>(&parsed);
    check(whole != nullptr, "a frame the client decoded is not a frame to the reference parser");
    check(whole->frame.request_id == frame.request_id, "request ids differ");
    check(whole->frame.messages.size() == frame.messages.size(), "message counts differ");
    for (std::size_t m = 0; m < frame.messages.size(); ++m) {
      const auto& reference = whole->frame.messages[m];
      file_protocol::ResponseOperation expected;
      check(expected.ParseFromString(reference.protobuf), "libprotobuf refuses a message the client read");
      expected.DiscardUnknownFields();
      check(google::protobuf::util::MessageDifferencer::Equals(expected, frame.messages[m]),
            "message {} reads differently", m);
      check(frame.attachments[m] == reference.attachments, "the attachments of message {} differ", m);
    }
    rest.remove_prefix(whole->consumed);
  }
  // A stream that ended cleanly left no whole frame undecoded.
  if (decoded.end && decoded.end->kind() == net::NetworkError::Kind::ConnectionClosed) {
    check(!std::holds_alternative<ostrel_test_support::ParsedFrame>(ostrel_test_support::parse_frame(rest)),
          "the client stopped before a whole frame");
  }
}

void read_every_way(const NetworkResponse& response) {
  const sollan_common::types::InodeIdV1 inode{1};
  (void)response_text(response);
  (void)client::read_reserve_inodes(response);
  (void)client::read_get_attributes(inode, response);
  (void)client::parse_lookup_response(response);
  (void)client::parse_readdir_response(response);
  (void)client::read_extended_attribute(response);
  std::set<client::XattrName> names;
  (void)client::read_extended_attribute_names(response, names);
  (void)client::read_checkin_all(response);
  (void)client::read_immutable_subtrees(response);
  (void)client::read_conditional_create(response);
  (void)client::read_create_checkpoint(response);
  (void)client::read_inode_data(response);
}

void handle_as_client(const net::Received<ResponseBatch>& frame) {
  (void)sollan_common::debug::debug(frame);
  for (const auto& message : frame.messages)
    (void)sollan_common::proto::response_status(message.protobuf_message);

  auto cache = std::make_shared<NoHints>();
  auto pool = network::SlotPool::create(256);
  auto directory =
      std::make_shared<sollan_common::sync::Mutex<std::optional<sollan_common::types::InodeIdV1>>>();
  auto leaderless = ostrel_client::leaderless::make_switch();
  network::OstrelNetworkDelegate delegate(network::OstrelNetworkDelegate::Parts{
      .user_agent = "fuzz",
      .host_name = "fuzz",
      .extra_info = "",
      .connection_type = network::ConnectionType::direct(
          ostrel_client::resolver::parse_socket_address("127.0.0.1:7000").value()),
      .cache = cache,
      .delegation_manager = std::make_shared<NoDelegations>(),
      .leaderless = leaderless.first,
      .client_directory_inode_id = directory,
      .slot_pool = pool,
      .file_system_id = sollan_common::types::FileSystemId{1},
      .client_id = 1,
      .client_version = 1,
  });
  (void)delegate.complete_handshake(net::Response<ResponseBatch>(frame));
  check(pool->total_slots() <= network::MAX_SLOTS, "the pool grew to {} slots", pool->total_slots());
  ostrel_test_support::run(delegate.handle_unknown_operation(frame.request_id, frame.messages));

  const network::AttemptContext context{sollan_common::types::FileSystemId{1}, "fuzz", 0};
  auto outcome = network::handle_network_response(context, net::Response<ResponseBatch>(frame));
  if (auto* succeeded = std::get_if<network::AttemptSucceeded>(&outcome)) {
    check(succeeded->results.size() <= frame.messages.size(), "more results than answers");
    for (const auto& result : succeeded->results) {
      if (result) read_every_way(*result);
    }
  }
}

// An error found in bytes already buffered when a read of a frame starts comes back bare; found after a
// read, it is wrapped with the peer's address. Which one depends on the read sizes, so it is unwrapped.
std::string end_text(const std::optional<net::NetworkError>& end) {
  std::string text = sollan_common::debug::debug(end);
  constexpr std::string_view wrapped = "Some(InputError(Failed to decode message from 127.0.0.1:7000: ";
  if (text.starts_with(wrapped) && text.ends_with("))")) {
    text = "Some(" + text.substr(wrapped.size(), text.size() - wrapped.size() - 2) + ")";
  }
  return text;
}

std::string frames_text(const Decoded& decoded) {
  std::string text;
  for (const auto& frame : decoded.frames) {
    text += frame.debug_form;
    for (const auto& attachments : frame.attachments) {
      for (const auto& attachment : attachments) text += attachment;
    }
  }
  return text + " / " + end_text(decoded.end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_fuzz::log_everything_nowhere();
  ostrel_fuzz::Input input(data, size);
  std::vector<std::size_t> sizes(input.byte() % 8);
  for (auto& read : sizes) read = std::size_t{input.byte()} + 1;
  const auto stream = input.rest();

  auto arena = std::make_shared<net::ArenaBlockSource>(kArenaBlocks);
  const std::size_t capacity = arena->available();
  {
    const Decoded in_pieces = ostrel_test_support::run(decode_all(arena, stream, sizes, true));
    const Decoded at_once = ostrel_test_support::run(decode_all(arena, stream, {}, false));
    check(frames_text(in_pieces) == frames_text(at_once), "the read sizes changed what was decoded");
    compare_with_reference(stream, in_pieces);
  }
  check(arena->available() == capacity, "the arena lacks {} bytes after the frames are gone",
        capacity - arena->available());
  return 0;
}
