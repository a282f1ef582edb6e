/*
 * Connects the client's network layer directly to an in-process TestFileServer. It turns each
 * request batch into the frame a real transport would write, and turns each reply frame back into
 * decoded responses with their attachments. make_in_process_network fills unset options with inert
 * defaults, builds the delegate, slot pool and congestion windows, and hands an InProcessTransport
 * to InProcessNetwork. The transport's send_request checks batch limits, makes sure a handshaken
 * session exists through connect, and then calls exchange, which passes the frame to the server
 * and waits on a oneshot channel for the reply. A session number shared atomically by connect and
 * reconnect decides when a fresh session and handshake are needed.
 */
#include "ostrel_test_support/in_process_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_client/resolver.h"
#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/proto/file_protocol.h"

namespace ostrel_test_support {

namespace asio = boost::asio;
namespace service = ostrel_client::service;
namespace network = ostrel_client::service::network;
using sollan_common::network::NetworkError;
using sollan_common::network::NetworkRequestId;
using sollan_common::network::Received;

namespace {

// A hint cache that drops every insert; only ttl and now return real values.
class NoHints final : public service::HintCache {
 public:
  std::chrono::nanoseconds ttl() const override { return std::chrono::seconds(30); }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void insert_inode(sollan_common::types::InodeIdV1, ostrel_client::vfs::InodeType,
                    ostrel_client::vfs::InodeAttributes, std::chrono::steady_clock::time_point,
                    ostrel_client::vfs::JournalNonce) override {}
  void try_insert_file_data(sollan_common::types::InodeIdV1, sollan_common::types::FileOffset,
                            sollan_common::bytes::Bytes) override {}
  void insert_directory_entry(sollan_common::types::InodeIdV1, sollan_common::types::DirectoryEntryName,
                              sollan_common::types::InodeIdV1) override {}
};

// Delegation notes that record nothing.
class NoDelegationNotes final : public service::DelegationNotes {
 public:
  void note_active_delegation_from_server(sollan_common::types::InodeIdV1) override {}
};

// The frame the transport would have written for `batch`.
Frame frame_of(std::uint64_t request_id, const service::RequestBatch& batch) {
  // Each message's protobuf is serialized and each attachment is copied into its own string,
  // keeping both message and attachment order.
  Frame frame{request_id, {}};
  for (const auto& message : batch) {
    FrameMessage written{message->request.SerializeAsString(), {}};
    for (const auto& attachment : message->attachments) {
      std::string bytes(attachment.length(), '\0');
      attachment.copy_to(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
      written.attachments.push_back(std::move(bytes));
    }
    frame.messages.push_back(std::move(written));
  }
  return frame;
}

// Blocks are zeroed as they are made: made once per process, they cost a test nothing.
sollan_common::network::ArenaBlockSource& shared_blocks() {
  // A function-local static, so every transport in the process shares one source, built on first
  // use.
  static sollan_common::network::ArenaBlockSource blocks(8);
  return blocks;
}

}  // namespace

InProcessTransport::InProcessTransport(const TestFileServer& server, network::OstrelNetworkDelegate delegate)
    : core_(server.core_), delegate_(std::move(delegate)) {}

std::uint64_t InProcessTransport::session() const {
  // Holds zero after reconnect(); otherwise it holds the session that the last successful
  // handshake opened.
  return session_.load();
}

void InProcessTransport::reconnect() {
  // The next send finds the connection closed; a send already under way finishes on the old one.
  session_.store(0);
}

void InProcessTransport::shutdown_location_by_address(const asio::ip::tcp::endpoint&) {
  reconnect();
}

asio::awaitable<std::expected<std::uint64_t, NetworkError>> InProcessTransport::connect() {
  auto connection = co_await connection_.lock();
  // Reuses the connection only when it is open and no reconnect() has changed session_ since it
  // was set. Holding connection_ makes concurrent callers wait, so one handshake serves all of
  // them.
  if (connection->open && connection->session == session_.load()) co_return connection->session;
  // Marked closed first, so that a failed handshake below leaves the next call to start over.
  connection->open = false;
  // Every retry opens a fresh server session instead of reusing the old one.
  const std::uint64_t session = TestFileServer::open_session(*core_);
  // The product's handshake, sent on this connection.
  struct Oneshot {
    InProcessTransport& transport;
    std::uint64_t session;
    asio::awaitable<service::NetworkOutcome> send_request(sollan_common::network::NetworkLocationId,
                                                          std::shared_ptr<const service::RequestBatch> batch,
                                                          sollan_common::context::Deadline) {
      co_return co_await transport.exchange(session, *batch, true);
    }
  } oneshot{*this, session};
  auto shaken =
      co_await delegate_.initialize_connection(sollan_common::network::NetworkLocationId{0}, oneshot);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  // Published only after the handshake succeeds, so send_request never exchanges on a session that
  // has not been handshaken.
  connection->open = true;
  connection->session = session;
  session_.store(session);
  co_return session;
}

asio::awaitable<service::NetworkOutcome> InProcessTransport::send_request(
    sollan_common::network::NetworkLocationId, std::shared_ptr<const service::RequestBatch> batch,
    sollan_common::context::Deadline) {
  // A batch the transport would refuse to write never reaches the server.
  if (auto checked = sollan_common::network::check_batch_limits(*batch); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto session = co_await connect();
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await exchange(*session, *batch, false);
}

asio::awaitable<service::NetworkOutcome> InProcessTransport::exchange(std::uint64_t session,
                                                                      const service::RequestBatch& batch,
                                                                      bool handshake) {
  // Ids come from one counter shared by every exchange on this transport, handshake or not, so
  // each frame gets a distinct id.
  const std::uint64_t request_id = next_request_id_.fetch_add(1);
  auto [sender, receiver] = sollan_common::async::oneshot::channel<Reply>();
  // The sender is moved into a shared_ptr so that the reply callback can capture it by value.
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  TestFileServer::handle(core_, session, frame_of(request_id, batch), handshake,
                         [shared_sender](Reply reply) { (void)shared_sender->send(std::move(reply)); });
  // Dropping the local reference leaves the callback as the sender's holder here, so the sender's
  // lifetime follows the callback's.
  shared_sender.reset();
  auto reply = co_await sollan_common::async::wait(receiver.recv());
  // An empty result from the channel is reported as a closed connection.
  if (!reply) co_return std::unexpected(NetworkError::connection_closed());

  service::ResponseBatch messages;
  for (FrameMessage& message : reply->messages) {
    auto decoded = sollan_common::proto::decode<file_protocol::ResponseOperation>(
        std::span(reinterpret_cast<const std::uint8_t*>(message.protobuf.data()), message.protobuf.size()));
    // A single undecodable message fails the whole batch.
    if (!decoded) co_return std::unexpected(NetworkError::input_error(decoded.error().to_string()));
    // A message without attachments keeps nullopt.
    service::ResponseMessage received{std::move(*decoded), std::nullopt};
    if (!message.attachments.empty()) {
      // All of one message's attachments share a single block taken from the shared source.
      auto block = std::make_shared<service::AttachmentBlock>(co_await shared_blocks().allocate_one());
      const std::span<std::uint8_t> room = block->bytes();
      sollan_common::network::SharedDecodedAttachments<service::AttachmentBlock>::Ranges ranges;
      std::size_t at = 0;
      for (const std::string& bytes : message.attachments) {
        // Written as size > room - at so the sum cannot overflow, since at never exceeds
        // room.size(). The error message reports the total that would have been needed.
        if (bytes.size() > room.size() - at) {
          co_return std::unexpected(NetworkError::input_error(
              fmt::format("attachments of {} bytes and more do not fit a block", at + bytes.size())));
        }
        std::memcpy(room.data() + at, bytes.data(), bytes.size());
        // Attachments are packed back to back: sizes 3 and 5 give ranges (0,3) and (3,8) and leave
        // at equal to 8.
        ranges.emplace_back(at, at + bytes.size());
        at += bytes.size();
      }
      received.attachments.emplace(std::move(block), std::move(ranges));
    }
    messages.push_back(std::move(received));
  }
  // The reply carries the request id that the frame was sent with.
  co_return sollan_common::network::Response<service::ResponseBatch>(
      Received<service::ResponseBatch>{std::move(messages), NetworkRequestId{request_id}});
}

std::shared_ptr<service::HintCache> ignored_hints() {
  return std::make_shared<NoHints>();
}

std::shared_ptr<service::DelegationNotes> ignored_delegation_notes() {
  return std::make_shared<NoDelegationNotes>();
}

InProcessNetwork make_in_process_network(const TestFileServer& server, InProcessServiceOptions options) {
  // Each unset option gets an inert default: a cache and notes that drop everything, an empty
  // client-directory slot, the first half of a fresh leaderless switch, and a sleep that returns
  // at once, so any wait the network asks for takes no time.
  if (!options.cache) options.cache = ignored_hints();
  if (!options.delegation_manager) options.delegation_manager = ignored_delegation_notes();
  if (!options.client_directory) {
    options.client_directory =
        std::make_shared<sollan_common::sync::Mutex<std::optional<sollan_common::types::InodeIdV1>>>();
  }
  if (!options.leaderless) options.leaderless = ostrel_client::leaderless::make_switch().first;
  if (!options.sleep) {
    options.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  }
  // The same slot pool goes both to the delegate and, below, to the network.
  auto slot_pool = network::SlotPool::create(options.slots);
  network::OstrelNetworkDelegate delegate(network::OstrelNetworkDelegate::Parts{
      .user_agent = "ostrel-test",
      .host_name = "in-process",
      .extra_info = "",
      .connection_type =
          network::ConnectionType::direct(*ostrel_client::resolver::parse_socket_address("127.0.0.1:0")),
      .cache = options.cache,
      .delegation_manager = options.delegation_manager,
      .leaderless = *options.leaderless,
      .client_directory_inode_id = options.client_directory,
      .slot_pool = slot_pool,
      .file_system_id = options.file_system_id,
      .client_id = options.client_id,
  });
  auto windows = network::CongestionWindows::create(options.max_congestion_window);
  // An unacceptable max_congestion_window is raised as std::invalid_argument carrying the creation
  // error.
  if (!windows) throw std::invalid_argument(windows.error());
  // No auth client is set.
  return InProcessNetwork(InProcessNetwork::Parts{
      .client = std::make_shared<InProcessTransport>(server, std::move(delegate)),
      .congestion_windows = std::move(*windows),
      .slot_pool = std::move(slot_pool),
      .auth_client = std::nullopt,
      .file_system_id = options.file_system_id,
      .max_congestion_window = options.max_congestion_window,
      .crc_disabled = options.crc_disabled,
      .sleep = std::move(options.sleep),
  });
}

service::client::OwnedOstrelServiceClient make_in_process_service(const TestFileServer& server,
                                                                  InProcessServiceOptions options) {
  // Takes ownership of a new network built by make_in_process_network from the same options.
  return service::client::OwnedOstrelServiceClient(
      std::make_unique<InProcessNetwork>(make_in_process_network(server, std::move(options))));
}

}  // namespace ostrel_test_support
