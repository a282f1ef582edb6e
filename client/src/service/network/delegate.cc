/*
 * Connects the client to its server. It picks the address to dial for each network location,
 * builds the mount request, and checks the mount reply. The reply can switch on leaderless reads,
 * record the client directory inode, and resize the shared slot pool. Hints that arrive in
 * responses to operations the client does not know are loaded into the cache. Every call reads the
 * Parts given at construction.
 */
#include "ostrel_client/service/network/delegate.h"

#include <fmt/format.h>

#include "ostrel_client/err.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::service::network {

namespace debug = sollan_common::debug;
using sollan_common::network::Received;
using sollan_common::network::Unanswered;
using sollan_common::types::InodeIdV1;

namespace {
constexpr std::string_view kTarget = "ostrel_client::service::network";
}  // namespace

// Returns a copy of the authentication client only when the connection target holds one. A plain
// socket-address target gives nullopt.
std::optional<auth::AuthenticationClient> ConnectionType::get_auth_client() const {
  if (const auto* client = std::get_if<auth::AuthenticationClient>(&target_)) return *client;
  return std::nullopt;
}

std::string unsupported_version_text() {
  return fmt::format(
      "Client version is not supported by the server. Please install a newer version of the Ostrel client by "
      "running: curl -fsSL {} | sh",
      err::CLIENT_INSTALLER);
}

// Keeps the refusal's text but recasts it as an initialization error.
NetworkError authentication_refused(const NetworkError& refusal) {
  return NetworkError::initialization_error(refusal.text());
}

// A protocol version below 2 panics here, at construction, rather than when a connection is first
// made.
OstrelNetworkDelegate::OstrelNetworkDelegate(Parts parts) : parts_(std::move(parts)) {
  if (parts_.protocol_version < 2) {
    sollan_common::panic("protocol version {} does not support the mount response", parts_.protocol_version);
  }
}

// A target that is a plain socket address is used for every location. With an authentication
// client, location 0 dials the primary endpoint from the cached state, and location N dials
// read_endpoints[N]. For example, with 3 read endpoints, location 2 uses read_endpoints[2] and
// location 3 fails with connection_failed.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, NetworkError>>
OstrelNetworkDelegate::get_location_address(NetworkLocationId location) {
  const auto* auth_client = std::get_if<auth::AuthenticationClient>(&parts_.connection_type.target());
  if (auth_client == nullptr) co_return std::get<resolver::SocketAddress>(parts_.connection_type.target());
  auto state = auth_client->try_get_cached_endpoint();
  // Only a cached state is read here. No refresh is started, so a missing state fails this
  // request.
  if (!state) co_return std::unexpected(NetworkError::connection_failed("No authentication state available"));
  if (location.value == 0) co_return state->endpoint;
  if (location.value >= state->read_endpoints.size()) {
    co_return std::unexpected(NetworkError::connection_failed(
        fmt::format("Invalid read endpoint index {} with num_read_endpoints={}, likely a request sent before "
                    "endpoint state "
                    "refreshed",
                    location.value, state->read_endpoints.size())));
  }
  const auth::EndpointInfo& endpoint = state->read_endpoints[location.value];
  // The host and port strings are joined as "host:port" and then parsed as a socket address.
  const std::string text = endpoint.endpoint + ":" + endpoint.endpoint_port;
  auto address = resolver::parse_socket_address(text);
  // Retrying cannot mend an endpoint that is no address literal: the request fails at once instead.
  if (!address) {
    co_return std::unexpected(NetworkError::no_such_location(
        fmt::format("Invalid read endpoint address {}: {}", text, address.error())));
  }
  OSTREL_LOG_TRACE(kTarget, "Using read endpoint {} for network_location_id={}",
                   resolver::to_string(*address), location);
  co_return *address;
}

// Puts the caller's endpoint response together with the identity fields from Parts into the mount
// sub-message. The operation and slot ids are left unset.
file_protocol::RequestOperation OstrelNetworkDelegate::mount_request(std::string endpoint_response) const {
  file_protocol::RequestOperation request;
  auto& mount = *request.mutable_mountrequest();
  mount.set_endpoint_response(std::move(endpoint_response));
  mount.set_file_system_id(parts_.file_system_id.value);
  mount.set_protocol_version(parts_.protocol_version);
  mount.set_user_agent(parts_.user_agent);
  mount.set_client_version(parts_.client_version);
  mount.set_client_id(parts_.client_id);
  mount.set_host_name(parts_.host_name);
  mount.set_extra_info(parts_.extra_info);
  return request;
}

// Turns a mount outcome into success or an error. A network error is passed through unchanged. No
// reply, or any number of replies other than one, gives connection_failed. UnsupportedVersion
// gives an initialization error carrying the install hint. Any other status that is not Ok also
// gives connection_failed.
std::expected<void, NetworkError> OstrelNetworkDelegate::complete_handshake(NetworkOutcome outcome) const {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (std::holds_alternative<Unanswered>(*outcome)) {
    return std::unexpected(
        NetworkError::connection_failed("Timed out waiting for server response to mount request"));
  }
  const auto& messages = std::get<Received<ResponseBatch>>(*outcome).messages;
  if (messages.size() != 1) {
    return std::unexpected(NetworkError::connection_failed(
        fmt::format("Received unexpected number of responses to mount request: {}", messages.size())));
  }
  const file_protocol::ResponseOperation& response = messages[0].protobuf_message;
  const file_protocol::ResponseStatus status = sollan_common::proto::response_status(response);
  if (status == file_protocol::UnsupportedVersion) {
    const std::string text = unsupported_version_text();
    OSTREL_LOG_ERROR(kTarget, "{}", text);
    return std::unexpected(NetworkError::initialization_error(text));
  }
  if (status != file_protocol::Ok) {
    return std::unexpected(NetworkError::connection_failed(
        fmt::format("Received unexpected mount response: {}", debug::dbg(status))));
  }
  // An Ok reply with no mount response payload is accepted and changes no state.
  if (response.response_data_case() != file_protocol::ResponseOperation::kMountResponse) return {};
  const file_protocol::MountResponse& mount = response.mountresponse();
  if (!mount.immutable_subtrees().empty()) {
    OSTREL_LOG_TRACE(kTarget, "Enabling leaderless reads for filesystem with preexisting immutable subtrees");
    // Leaderless reads are switched on only when the file system already has immutable subtrees.
    leaderless::enable_leaderless_if_disabled(parts_.leaderless);
  }
  if (mount.has_client_directory_inode_id()) {
    const InodeIdV1 directory{mount.client_directory_inode_id()};
    *parts_.client_directory_inode_id->lock() = directory;
    parts_.delegation_manager->note_active_delegation_from_server(directory);
  }
  // The server's limit on concurrent operations resizes the slot pool that all requests draw from.
  if (mount.has_max_concurrent_operations()) parts_.slot_pool->resize(mount.max_concurrent_operations());
  return {};
}

// Handles responses whose request id matches no pending operation. Their hints are still fed into
// the cache: directory entries, file data at an offset, and inode attributes. Each hint lacking a
// required field is skipped with a debug log, so one bad hint does not stop the rest.
boost::asio::awaitable<void> OstrelNetworkDelegate::handle_unknown_operation(NetworkRequestId request_id,
                                                                             ResponseBatch messages) {
  for (const ResponseMessage& message : messages) {
    const auto& hints = message.protobuf_message.hints();
    if (hints.empty()) continue;
    OSTREL_LOG_DEBUG(kTarget, "Processing {} response hints from unknown message (request_id: {})",
                     hints.size(), request_id);
    for (const file_protocol::ResponseHint& hint : hints) {
      // Every kind of hint needs inode_location, so a hint without one is skipped before its kind
      // is checked.
      if (!hint.has_inode_location()) continue;
      const InodeIdV1 inode{hint.inode_location().inode_id()};
      switch (hint.hint_case()) {
        case file_protocol::ResponseHint::HINT_NOT_SET:
          OSTREL_LOG_DEBUG(kTarget, "Received response hint with no hint data");
          break;
        case file_protocol::ResponseHint::kDirectoryEntries: {
          const file_protocol::DirectoryEntry& entry = hint.directoryentries();
          if (!entry.has_inode_location()) break;
          parts_.cache->insert_directory_entry(inode, sollan_common::types::DirectoryEntryName(entry.name()),
                                               InodeIdV1{entry.inode_location().inode_id()});
          break;
        }
        case file_protocol::ResponseHint::kFileData:
          if (!hint.has_offset()) {
            OSTREL_LOG_DEBUG(kTarget,
                             "Skipped file data hint for inode {} - server sent invalid hint without offset",
                             debug::dbg(inode));
            break;
          }
          parts_.cache->try_insert_file_data(
              inode, sollan_common::types::FileOffset{hint.offset()},
              sollan_common::bytes::Bytes::copy_from(std::span(
                  reinterpret_cast<const std::uint8_t*>(hint.filedata().data()), hint.filedata().size())));
          break;
        case file_protocol::ResponseHint::kInodeAttributes: {
          const file_protocol::InodeAttributeHint& attributes_hint = hint.inodeattributes();
          if (!attributes_hint.has_attributes() || !attributes_hint.has_journal_nonce()) {
            OSTREL_LOG_DEBUG(
                kTarget,
                "Skipped inode attributes hint for inode {} - server sent invalid hint without attributes "
                "or nonce",
                debug::dbg(inode));
            break;
          }
          vfs::InodeAttributes attributes = vfs::InodeAttributes::from_wire(attributes_hint.attributes());
          const vfs::InodeType inode_type = attributes.inode_type;
          const vfs::JournalNonce nonce{attributes_hint.journal_nonce().epoch(),
                                        attributes_hint.journal_nonce().nonce()};
          parts_.cache->insert_inode(inode, inode_type, std::move(attributes),
                                     parts_.cache->now() + parts_.cache->ttl(), nonce);
          break;
        }
      }
    }
  }
  co_return;
}

}  // namespace ostrel_client::service::network
