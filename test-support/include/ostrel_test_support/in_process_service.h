#pragma once
// The client's own service gateway (`ProtocolClientNetwork`) over a TestFileServer, without sockets: its
// transport hands every batch to the server as the frame it would have written and reads the server's
// answer as the frame it would have received, so statuses, retries, request slots, CRC checks, frame limits
// and the handshake's effects (the slot pool's size, the client's own directory and its delegation,
// leaderless reads) are those of the product. The file-system layer is built over the
// `OwnedOstrelServiceClient` of `make_in_process_service` exactly as over the product's.
//
// The connection: closed -> (first send) mount handshake through the product's network delegate -> open;
// a failed handshake fails that send with the delegate's error, and the next send tries again. `reconnect`
// (or an endpoint change) closes it; the next send opens a new one, which the server sees as a new session.
// Deadlines are not enforced: a request the server holds waits until the test releases it, and, since the
// product's congestion window lets one request through at first, so does this client's next request until
// the window has grown; another client is served meanwhile. Received attachments live in 2 MiB blocks that
// every in-process client of the process shares (8 of them, made on first use), so a test that keeps more
// than 8 read answers alive at once waits for one to go.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "ostrel_client/leaderless.h"
#include "ostrel_client/service/client/mod.h"
#include "ostrel_client/service/layers.h"
#include "ostrel_client/service/network/delegate.h"
#include "ostrel_client/service/network/mod.h"
#include "ostrel_client/service/network/retry.h"
#include "ostrel_client/service/wire.h"
#include "ostrel_test_support/file_server.h"
#include "sollan_common/network/raw.h"
#include "sollan_common/sync/async_lock.h"
#include "sollan_common/types.h"

namespace ostrel_test_support {

struct InProcessServiceOptions {
  ClientId client_id = 1;  // sent in the handshake: the holder of this client's delegations
  sollan_common::types::FileSystemId file_system_id{0};
  bool crc_disabled = false;
  std::uint64_t slots = 256;  // as the product's pool starts, until a handshake sizes it
  std::uint32_t max_congestion_window = 64;
  // What the handshake informs, as the product's delegate does; each defaults to one of its own.
  std::shared_ptr<ostrel_client::service::HintCache> cache;
  std::shared_ptr<ostrel_client::service::DelegationNotes> delegation_manager;
  ostrel_client::service::network::ClientDirectory client_directory;
  std::optional<ostrel_client::leaderless::Sender> leaderless;
  // Where retries wait; none: they go again at once.
  ostrel_client::service::network::Sleep sleep;
};

class InProcessTransport {
 public:
  InProcessTransport(const TestFileServer& server,
                     ostrel_client::service::network::OstrelNetworkDelegate delegate);

  boost::asio::awaitable<ostrel_client::service::NetworkOutcome> send_request(
      sollan_common::network::NetworkLocationId location,
      std::shared_ptr<const ostrel_client::service::RequestBatch> batch,
      sollan_common::context::Deadline deadline);
  // Closes the connection, whatever the address.
  void shutdown_location_by_address(const boost::asio::ip::tcp::endpoint& address);
  void reconnect();
  // The session under which the server logs this client's requests (0 before the first connection).
  std::uint64_t session() const;

 private:
  struct Connection {
    bool open = false;
    std::uint64_t session = 0;
  };

  boost::asio::awaitable<std::expected<std::uint64_t, sollan_common::network::NetworkError>> connect();
  boost::asio::awaitable<ostrel_client::service::NetworkOutcome> exchange(
      std::uint64_t session, const ostrel_client::service::RequestBatch& batch, bool handshake);

  std::shared_ptr<TestFileServer::Core> core_;
  ostrel_client::service::network::OstrelNetworkDelegate delegate_;
  sollan_common::sync::AsyncMutex<Connection> connection_{Connection{}};
  std::atomic<std::uint64_t> session_{0};
  std::atomic<std::uint64_t> next_request_id_{1};
};

using InProcessNetwork = ostrel_client::service::network::ProtocolClientNetwork<InProcessTransport>;

// A client cache that takes no hints and a delegation manager that notes nothing, for clients whose tests
// look at neither (the defaults of the options above).
std::shared_ptr<ostrel_client::service::HintCache> ignored_hints();
std::shared_ptr<ostrel_client::service::DelegationNotes> ignored_delegation_notes();

// The gateway over `server`; copies share its transport, slots and windows.
InProcessNetwork make_in_process_network(const TestFileServer& server, InProcessServiceOptions options = {});
// The same, boxed as the file-system layer holds its service.
ostrel_client::service::client::OwnedOstrelServiceClient make_in_process_service(
    const TestFileServer& server, InProcessServiceOptions options = {});

}  // namespace ostrel_test_support
