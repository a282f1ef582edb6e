#pragma once
// The network client's delegate: which socket address a network location stands for, the mount handshake
// that every newly opened data connection runs before it serves requests, and what becomes of answers no
// request waits for (the server's hints go into the client cache). The delegate keeps no state of its own:
// copies share the cache, the delegation manager, the leaderless switch, the client-directory cell, the
// slot pool and the authentication client, and addresses are looked up afresh on every call.
//
// Locations: 0 is the disk's primary data endpoint; n >= 1 is entry n of the read-endpoint list.
// A handshake: (authenticated: endpoint state read, refreshed when stale | refused for good -> failed
// for good) -> mount request sent -> one Ok answer within 10 s (its mount response applied: leaderless
// reads on, the client's directory recorded, the slot pool sized once) | failed (the connection is closed
// and reopened later by its task; an unsupported version, like a refusal, fails for good).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/resolver.h"
#include "ostrel_client/service/layers.h"
#include "ostrel_client/service/network/slot_pool.h"
#include "ostrel_client/service/wire.h"
#include "sollan_common/context/deadline.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/ids.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::network {

using sollan_common::network::NetworkError;
using sollan_common::network::NetworkLocationId;
using sollan_common::network::NetworkRequestId;

inline constexpr std::chrono::seconds MOUNT_DEADLINE{10};
// The protocol version this client speaks; versions from 2 on answer the handshake with a mount response.
inline constexpr std::uint8_t PROTOCOL_VERSION = 2;

// Where the data connections go: endpoints from the mount server, or one fixed address.
class ConnectionType {
 public:
  static ConnectionType authenticated(auth::AuthenticationClient client) {
    return ConnectionType(std::move(client));
  }
  static ConnectionType direct(resolver::SocketAddress address) { return ConnectionType(address); }

  // A copy of the authentication client (sharing its state), or none for a direct connection.
  std::optional<auth::AuthenticationClient> get_auth_client() const;
  const std::variant<auth::AuthenticationClient, resolver::SocketAddress>& target() const noexcept {
    return target_;
  }

 private:
  explicit ConnectionType(std::variant<auth::AuthenticationClient, resolver::SocketAddress> target)
      : target_(std::move(target)) {}
  std::variant<auth::AuthenticationClient, resolver::SocketAddress> target_;
};

// The client's own directory as the server announces it; read by the file-system layer.
using ClientDirectory =
    std::shared_ptr<sollan_common::sync::Mutex<std::optional<sollan_common::types::InodeIdV1>>>;

// The text of the unsupported-version failure, which names the client installer.
std::string unsupported_version_text();

// The handshake's failure when the endpoint state cannot be had. The authentication client gives up only
// when the mount server refused for good, so no later open can succeed either: the failure is an
// InitializationError with the refusal's text, which the transport hands to the waiting requests at once
// instead of retrying the open until their deadline.
NetworkError authentication_refused(const NetworkError& refusal);

class OstrelNetworkDelegate {
 public:
  struct Parts {
    std::string user_agent;
    std::string host_name;
    std::string extra_info;
    ConnectionType connection_type;
    std::shared_ptr<HintCache> cache;
    std::shared_ptr<DelegationNotes> delegation_manager;
    leaderless::Sender leaderless;
    ClientDirectory client_directory_inode_id;
    std::shared_ptr<SlotPool> slot_pool;
    sollan_common::types::FileSystemId file_system_id;
    std::uint64_t client_id = 0;
    std::uint32_t client_version = 0;
    std::uint8_t protocol_version = PROTOCOL_VERSION;
  };

  // The protocol version must answer handshakes with a mount response (2 or more).
  explicit OstrelNetworkDelegate(Parts parts);

  boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, NetworkError>> get_location_address(
      NetworkLocationId location);

  // The mount handshake over the new connection's one-shot client.
  template <class Oneshot>
  boost::asio::awaitable<std::expected<void, NetworkError>> initialize_connection(NetworkLocationId location,
                                                                                  Oneshot& oneshot) {
    std::string endpoint_response;
    if (const auto* auth_client = std::get_if<auth::AuthenticationClient>(&parts_.connection_type.target())) {
      auto state = co_await auth_client->get_or_refresh_endpoint(auth::Refresh::IfExpired);
      if (!state) co_return std::unexpected(authentication_refused(state.error()));
      endpoint_response = std::move(state->endpoint_response);
    }
    auto batch = std::make_shared<RequestBatch>();
    batch->push_back(std::make_shared<const RequestMessage>(
        RequestMessage{mount_request(std::move(endpoint_response)), {}}));
    auto outcome =
        co_await oneshot.send_request(location, std::shared_ptr<const RequestBatch>(std::move(batch)),
                                      sollan_common::context::Deadline::after(MOUNT_DEADLINE));
    co_return complete_handshake(std::move(outcome));
  }

  boost::asio::awaitable<void> handle_unknown_operation(NetworkRequestId request_id, ResponseBatch messages);

  // The handshake's request: no operation id, slot or caller.
  file_protocol::RequestOperation mount_request(std::string endpoint_response) const;
  // Judges the handshake's answer and applies its mount response.
  std::expected<void, NetworkError> complete_handshake(NetworkOutcome outcome) const;

 private:
  Parts parts_;
};

}  // namespace ostrel_client::service::network
