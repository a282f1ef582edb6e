#pragma once
// Assembly of the client network from the pieces the binding gathers: the multiplexing network client
// over the raw batch protocol with its attachment arena, the network delegate, the slot pool (256 slots
// until the first handshake sizes it), the congestion windows and the operation-id counter; and the start
// of the network's three background tasks (tasks.h) on the given executor, owned by the network.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ostrel_client/err.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/service/layers.h"
#include "ostrel_client/service/network/delegate.h"
#include "ostrel_client/service/network/protocol_client_network.h"
#include "ostrel_client/service/network/tasks.h"
#include "sollan_common/context/context.h"
#include "sollan_common/network/connection.h"
#include "sollan_common/network/multiplexing.h"
#include "sollan_common/network/raw.h"
#include "sollan_common/network/tls.h"

namespace ostrel_client::service::network {

using ServiceProtocol = sollan_common::network::RawProtocol<sollan_common::network::ArenaBlockSource>;
using ServiceNetworkClient =
    sollan_common::network::MultiplexingNetworkClient<ServiceProtocol, OstrelNetworkDelegate, RequestBatch>;
// The client network of the product.
using ClientNetwork = ProtocolClientNetwork<ServiceNetworkClient>;

inline constexpr std::uint64_t INITIAL_SLOTS = 256;

// What `get_client_network` is assembled from, with what the binding passes.
struct ClientNetworkArguments {
  sollan_common::types::FileSystemId file_system_id;
  std::uint8_t protocol_version = PROTOCOL_VERSION;  // 2
  std::uint32_t client_version = 0;                  // version::get_client_version()
  std::string user_agent;                            // "ostrel-node/0.1"
  std::string host_name;                             // user_agent::get_hostname()
  std::string extra_info;                            // empty
  std::size_t attachment_blocks = 100;               // 2 MiB blocks of the attachment arena
  std::uint64_t connections_per_location = 1;
  std::uint32_t max_congestion_window = 64;  // also the request permits per location; at least 1
  std::shared_ptr<DelegationNotes> delegation_manager;
  std::shared_ptr<HintCache> cache;
  ConnectionType connection_type;
  std::optional<std::string> tls_server_name;  // none: plain TCP to the data servers
  EndpointChangeReceiver endpoint_changes;
  FailureNotifications failure_notifications;
  sollan_common::context::ContextFactory context_factory;  // where the decoders record their metrics
  bool crc_disabled = false;
  leaderless::Sender leaderless;
  ClientDirectory client_directory_inode_id;
  // Seams: the TLS configuration of data connections (none: the public roots) and the transport's
  // connection settings.
  std::shared_ptr<const sollan_common::network::TlsClientConfig> tls_config;
  sollan_common::network::ConnectionSettings connection_settings;
};

// The client network, its three tasks started on `executor`. Fails only for a maximum window of 0.
std::expected<ClientNetwork, err::FileError> get_client_network(const boost::asio::any_io_executor& executor,
                                                                ClientNetworkArguments arguments);

}  // namespace ostrel_client::service::network
