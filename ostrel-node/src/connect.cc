/*
 * Builds the native OstrelClient for the two factories. connect finds a region from the config,
 * authenticates with that region's control server for the named disk, and takes the file system id
 * from the endpoint that authentication cached. connect_direct instead parses or resolves a server
 * address and uses the given id, or 0. Each then fills a Wiring with a fresh status, an
 * endpoint-change receiver and a leaderless sender. From that Wiring, assemble builds the cache,
 * network client, transaction scheduler and file system on the shared runtime's executor. Failures
 * are returned as JsError values (InvalidArg, GenericFailure or a mapped client error), not
 * thrown.
 */
#include "ostrel_node/connect.h"

#include <fmt/format.h>

#include <utility>

#include "ostrel_client/auth/iam.h"
#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/cache/cache_builder.h"
#include "ostrel_client/cache/cache_hints.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/service/network/client_network.h"
#include "ostrel_client/user_agent.h"
#include "ostrel_client/version.h"
#include "ostrel_node/runtime.h"
#include "sollan_common/async/broadcast.h"
#include "sollan_common/async/channel.h"
#include "sollan_common/debug.h"

namespace ostrel_node::connect {
namespace {

using client::OstrelClient;
using ostrel_client::auth::AuthenticationState;
using ostrel_client::filesystem_status::FailureNotification;
using ostrel_client::filesystem_status::FileSystemStatus;
using sollan_common::types::FileSystemId;
using sollan_common::types::InodeIdV1;
namespace network = ostrel_client::service::network;

using Made = JsResult<std::unique_ptr<OstrelClient>>;

// Passed to TransactionScheduler::create as its processor count.
constexpr std::size_t kTransactionProcessors = 2;
// Root inode given to the cache when it is built.
constexpr InodeIdV1 kRootInode{1};

// Fixed cache capacities and a 30-second TTL, the same for both factories.
ostrel_client::cache::CacheBuilder cache_builder() {
  ostrel_client::cache::CacheBuilder builder;
  builder.file_data_capacity = 12800;
  builder.directory_capacity = 100000;
  builder.inode_capacity = 100000;
  builder.xattr_capacity = 100000;
  builder.ttl = std::chrono::seconds(30);
  return builder;
}

// What both factories have made before the caches: the channels and the holder whose shares the
// components receive.
struct Wiring {
  FileSystemId file_system_id;
  FileSystemStatus status;
  network::ConnectionType connection_type;
  // Empty for direct connections and for insecure ones.
  std::optional<std::string> tls_server_name;
  // In connect, the receiver half of the channel whose sender goes to the authentication client.
  // In connect_direct, a subscription to a sender that nobody keeps.
  network::EndpointChangeReceiver endpoint_changes;
  // The first half of make_switch. In connect, the second half goes to the authentication client.
  ostrel_client::leaderless::Sender leaderless;
};

// Everything from the caches on: the network, the scheduler, the file system and the native object.
Made assemble(Wiring wiring) {
  // Reads wiring.status before the scheduler takes it by move further down, so this order must
  // stay.
  ostrel_client::cache::Cache cache = cache_builder().build(kRootInode, wiring.status);
  auto delegations = ostrel_client::delegation::DelegationManager::create();
  auto tags = client::default_instance_tags();
  // Only InstanceTags::create refusing the host name or tags leads here, as a mapped FileError.
  if (!tags) return std::unexpected(map_error(std::move(tags.error())));
  auto contexts = sollan_common::context::ContextFactory::create(std::nullopt, std::nullopt, *tags);
  if (!contexts)
    return std::unexpected(JsError{"GenericFailure", fmt::format("Failed to create context factory: {}", contexts.error())});

  // The failure reports of this client go nowhere: the only sender goes with this function, so the
  // network's failure-report task ends at once.
  auto [failure_sender, failures] = sollan_common::async::mpsc::unbounded_channel<FailureNotification>();
  // One mutex-guarded optional inode id, empty at first. The network and the file system hold the
  // same object.
  auto client_directory =
      std::make_shared<sollan_common::sync::Mutex<std::optional<InodeIdV1>>>();
  // The same executor runs the network and the scheduler.
  const auto executor = runtime::executor();
  auto made = network::get_client_network(
      executor, network::ClientNetworkArguments{
                    .file_system_id = wiring.file_system_id,
                    .client_version = ostrel_client::version::get_client_version(),
                    .user_agent = std::string(ostrel_client::user_agent::USER_AGENT),
                    .host_name = ostrel_client::user_agent::get_hostname(),
                    .extra_info = {},
                    .attachment_blocks = 100,
                    .connections_per_location = 1,
                    .max_congestion_window = 64,
                    .delegation_manager = delegations,
                    .cache = std::make_shared<ostrel_client::cache::CacheHints>(cache),
                    .connection_type = std::move(wiring.connection_type),
                    .tls_server_name = std::move(wiring.tls_server_name),
                    .endpoint_changes = std::move(wiring.endpoint_changes),
                    .failure_notifications = std::move(failures),
                    .context_factory = std::move(*contexts),
                    .crc_disabled = false,
                    .leaderless = wiring.leaderless,
                    .client_directory_inode_id = client_directory,
                });
  if (!made) return std::unexpected(map_error(std::move(made.error())));
  // Handed to the scheduler and the file system first, and moved into the client only after both
  // are built.
  ostrel_client::service::client::OwnedOstrelServiceClient service(
      std::make_unique<network::ClientNetwork>(std::move(*made)));

  auto scheduler = ostrel_client::transaction::TransactionScheduler::create(
      executor, cache, service, std::move(wiring.status), kTransactionProcessors, wiring.file_system_id);
  auto fs = std::make_shared<ostrel_client::operations::OstrelFileSystem>(
      cache, service, scheduler, delegations, std::move(wiring.leaderless), std::move(client_directory),
      std::nullopt);
  // runtime::share() gives the client its own share of the runtime alongside the components that
  // use its executor.
  return std::make_unique<OstrelClient>(OstrelClient{
      .runtime = runtime::share(),
      .scheduler = std::move(scheduler),
      .delegations = std::move(delegations),
      .fs = std::move(fs),
      .service = std::move(service),
  });
}

// The region and the client's reason when it finds none (see `make_region`).
std::expected<ostrel_client::region::Region, std::string> region_of(const types::SimpleConnectionConfig& config,
                                                                    ostrel_client::resolver::HostResolver& resolver) {
  using ostrel_client::region::Region;
  // A server address decides alone; the region name is not consulted.
  if (config.server_address) return Region::try_from_hostnames(config.server_address, std::nullopt, resolver);
  auto region = Region::try_from_region(config.region, resolver);
  if (region) return region;
  // For example, "us-east-1" has a '-' and no '.', so try_from_region's reason is returned as is.
  // "example.com" or "local" go on to try_from_environment.
  const bool region_shaped =
      config.region.find('-') != std::string::npos && config.region.find('.') == std::string::npos;
  if (region_shaped) return region;
  return Region::try_from_environment(config.region, resolver);
}

}  // namespace

std::string InvalidRegion::message() const {
  return fmt::format("Invalid region '{}': {}", region, reason);
}

// The refusal names config.region even when the reason came from the server address.
std::expected<ostrel_client::region::Region, InvalidRegion> make_region(
    const types::SimpleConnectionConfig& config, ostrel_client::resolver::HostResolver& resolver) {
  auto region = region_of(config, resolver);
  if (!region) return std::unexpected(InvalidRegion{config.region, std::move(region.error())});
  return std::move(*region);
}

boost::asio::awaitable<Made> connect(types::SimpleConnectionConfig config) {
  // Ignored if logging was already installed by an earlier call.
  if (config.log_level) client::setup_logging_once(*config.log_level);
  const bool insecure = config.insecure.value_or(false);
  auto region = make_region(config);
  if (!region) co_return std::unexpected(JsError{"InvalidArg", region.error().message()});
  std::string control_server = region->get_control_server();
  // A disk name that MountName::parse refuses ends the call before any connection is attempted.
  auto mount_name = sollan_common::types::MountName::parse(config.disk_name);
  if (!mount_name)
    co_return std::unexpected(JsError{"InvalidArg", fmt::format("Invalid disk name: {}", config.disk_name)});

  // Named pairs rather than structured bindings: they live across the await below.
  auto status = FileSystemStatus::create();
  // endpoints.first goes to the authentication client and endpoints.second to the network, so
  // endpoint changes that authentication sends reach the network.
  auto endpoints =
      sollan_common::async::broadcast::channel<AuthenticationState>(ostrel_client::auth::ENDPOINT_CHANGES_CAPACITY);
  auto leaderless = ostrel_client::leaderless::make_switch();
  std::optional<std::string> sts_region = config.sts_region;
  ostrel_client::auth::StsIdentityMaker identity_maker = ostrel_client::auth::iam::sts_identity_maker();
  // Insecure also leaves tls_server_name empty below.
  const auto connection =
      insecure ? ostrel_client::auth::ControlConnection::Insecure : ostrel_client::auth::ControlConnection::Tls;
  // Named, not left to the default argument: `AuthenticationOptions` is an aggregate with a member that has
  // a non-trivial destructor, which GCC 12 destroys twice when it is initialised in a full-expression that
  // awaits.
  ostrel_client::auth::AuthenticationOptions options;
  auto authenticated = co_await ostrel_client::auth::AuthenticationClient::create(
      std::move(control_server), std::move(*mount_name), std::move(config.auth_token), std::move(sts_region),
      std::move(endpoints.first), std::move(leaderless.second), connection, std::move(identity_maker),
      std::move(options));
  // The error is rendered with the debug formatter into a GenericFailure.
  if (!authenticated) {
    co_return std::unexpected(JsError{
        "GenericFailure",
        fmt::format("Authentication failed: {}", sollan_common::debug::debug(authenticated.error()))});
  }
  // Read from the endpoint cached by a successful authentication.
  const FileSystemId file_system_id = authenticated->try_get_cached_endpoint()->file_system_id;
  std::optional<std::string> tls_server_name;
  // Only a TLS connection gets the region's TLS host name.
  if (!insecure) tls_server_name = region->get_tls_hostname();
  // The authenticated client moves into the connection type, which the network owns from then on.
  co_return assemble(Wiring{
      .file_system_id = file_system_id,
      .status = std::move(status.first),
      .connection_type = network::ConnectionType::authenticated(std::move(*authenticated)),
      .tls_server_name = std::move(tls_server_name),
      .endpoint_changes = std::move(endpoints.second),
      .leaderless = std::move(leaderless.first),
  });
}

boost::asio::awaitable<Made> connect_direct(types::DirectConnectionConfig config) {
  if (config.log_level) client::setup_logging_once(*config.log_level);
  auto address = ostrel_client::resolver::parse_socket_address(config.server_address);
  if (!address) {
    auto target = ostrel_client::resolver::split_host_port(config.server_address);
    if (!target) {
      co_return std::unexpected(JsError{
          "InvalidArg", fmt::format("Failed to resolve server address '{}': {}", config.server_address, target.error())});
    }
    auto resolved = co_await ostrel_client::resolver::system_resolver().async_resolve(std::move(*target));
    if (!resolved) {
      co_return std::unexpected(JsError{
          "InvalidArg",
          fmt::format("Failed to resolve server address '{}': {}", config.server_address, resolved.error())});
    }
    // A lookup that succeeds with no addresses is refused too. Otherwise the first address is
    // used.
    if (resolved->empty())
      co_return std::unexpected(JsError{"InvalidArg", fmt::format("No addresses found for '{}'", config.server_address)});
    address = resolved->front();
  }
  // An absent id becomes file system id 0.
  const FileSystemId file_system_id{static_cast<std::uint64_t>(config.file_system_id.value_or(0))};

  auto status = FileSystemStatus::create();
  // Nothing ever announces an endpoint change here: the sender goes with this body.
  auto endpoints =
      sollan_common::async::broadcast::channel<AuthenticationState>(ostrel_client::auth::ENDPOINT_CHANGES_CAPACITY);
  // Gives the network its own receiver from the sender half, which ends with this body.
  auto endpoint_changes = endpoints.first.subscribe();
  // Only the first half is used. Unlike in connect, no authentication client receives the second
  // half.
  auto leaderless = ostrel_client::leaderless::make_switch();
  // A direct connection with no TLS server name.
  co_return assemble(Wiring{
      .file_system_id = file_system_id,
      .status = std::move(status.first),
      .connection_type = network::ConnectionType::direct(*address),
      .tls_server_name = std::nullopt,
      .endpoint_changes = std::move(endpoint_changes),
      .leaderless = std::move(leaderless.first),
  });
}

}  // namespace ostrel_node::connect
