/*
 * Builds a ready-to-use client network from its arguments and starts its background work. It draws
 * a random client id, sizes a slot pool, and creates the congestion windows, which are the one
 * step whose failure is reported. The protocol, delegate and network client are then put together.
 * The slot pool is handed both to the delegate, which resizes it from the mount response, and to
 * the returned network. Three tasks run on the executor: endpoint changes, failure reports and
 * congestion summaries.
 */
#include "ostrel_client/service/network/client_network.h"

#include <random>

namespace ostrel_client::service::network {

namespace {

// Each thread seeds its own 64-bit Mersenne Twister once from random_device, and every later call
// on that thread returns the generator's next value.
std::uint64_t random_client_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

std::expected<ClientNetwork, err::FileError> get_client_network(const boost::asio::any_io_executor& executor,
                                                                ClientNetworkArguments arguments) {
  const std::uint64_t client_id = random_client_id();
  std::optional<auth::AuthenticationClient> auth_client = arguments.connection_type.get_auth_client();
  // The same pool pointer goes to the delegate and to the network, so a resize caused by the mount
  // response is seen by both.
  auto slot_pool = SlotPool::create(INITIAL_SLOTS);
  auto congestion_windows = CongestionWindows::create(arguments.max_congestion_window);
  // A bad max_congestion_window is the only error this function returns, and it is wrapped as a
  // generic FileError.
  if (!congestion_windows)
    return std::unexpected(err::FileError::generic_failure(congestion_windows.error()));
  auto protocol = std::make_shared<const ServiceProtocol>(
      ServiceProtocol::create(std::move(arguments.context_factory), arguments.attachment_blocks));
  OstrelNetworkDelegate delegate(OstrelNetworkDelegate::Parts{
      .user_agent = std::move(arguments.user_agent),
      .host_name = std::move(arguments.host_name),
      .extra_info = std::move(arguments.extra_info),
      .connection_type = std::move(arguments.connection_type),
      .cache = std::move(arguments.cache),
      .delegation_manager = std::move(arguments.delegation_manager),
      .leaderless = std::move(arguments.leaderless),
      .client_directory_inode_id = std::move(arguments.client_directory_inode_id),
      .slot_pool = slot_pool,
      .file_system_id = arguments.file_system_id,
      .client_id = client_id,
      .client_version = arguments.client_version,
      .protocol_version = arguments.protocol_version,
  });
  auto client = std::make_shared<ServiceNetworkClient>(
      std::move(protocol), arguments.connections_per_location, arguments.max_congestion_window,
      std::move(delegate), std::move(arguments.tls_server_name), std::move(arguments.tls_config),
      arguments.connection_settings);
  ClientNetwork network(ClientNetwork::Parts{
      .client = std::move(client),
      .congestion_windows = *congestion_windows,
      .slot_pool = std::move(slot_pool),
      .auth_client = std::move(auth_client),
      .file_system_id = arguments.file_system_id,
      .max_congestion_window = arguments.max_congestion_window,
      .crc_disabled = arguments.crc_disabled,
  });
  // The tasks are spawned only after the network exists, because two of them need its sender.
  network.spawn_task(executor,
                     endpoint_change_listener(network.sender(), std::move(arguments.endpoint_changes)));
  network.spawn_task(executor,
                     failure_report_task(std::move(arguments.failure_notifications), network.sender()));
  network.spawn_task(executor, congestion_summary_task(*congestion_windows, timer_sleep()));
  return network;
}

}  // namespace ostrel_client::service::network
