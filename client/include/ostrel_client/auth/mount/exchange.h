#pragma once
// One exchange with the mount server, which says where a disk is served: one connection (TLS unless
// insecure), one JSON request and one newline-terminated JSON answer, turned into the state it grants
// (`AuthenticationState`: the primary data endpoint, read endpoints, the disk's id and how long the answer
// may be used) or the failure it reports.
//
// The answer line is a credential (every data connection presents it until it expires), and so are tokens
// and presigned URLs: none of them is ever logged or shown in a debug form.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_client/auth/identity.h"
#include "ostrel_client/auth/mount/protocol.h"
#include "ostrel_client/datetime.h"
#include "ostrel_client/resolver.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/tls.h"
#include "sollan_common/types.h"

namespace ostrel_client::auth {

// The longest answer line accepted, newline included.
inline constexpr std::size_t MAX_RESPONSE_LINE = 1024 * 1024;
// An exchange without a complete answer by then fails as retryable.
inline constexpr std::chrono::seconds EXCHANGE_TIMEOUT{30};

// One successful answer of the mount server. `endpoint_response` is the answer line as read, newline
// included: a credential that every data connection presents in its handshake.
struct AuthenticationState {
  std::vector<EndpointInfo> read_endpoints;
  std::string endpoint_response;
  resolver::SocketAddress endpoint;
  sollan_common::types::FileSystemId file_system_id;
  // The server's `Expiry`, but never more than 10 seconds after the exchange.
  datetime::UtcDateTime expiry;
};

// Turns an answer into the state it grants, or into the failure it reports. `now` is the current UTC time.
std::expected<AuthenticationState, AuthenticationResult> validate_endpoint_data(
    EndpointData data, std::string line, std::string_view strategy,
    const std::optional<std::string>& caller_identity, datetime::UtcDateTime now);

// The name a TLS server must prove: an IP address or a DNS name. Anything else can never be verified.
using ServerName = std::variant<boost::asio::ip::address, std::string>;
std::expected<ServerName, std::string> parse_server_name(std::string_view text);

// The byte stream of one exchange; closed (without a TLS close notification) when dropped.
struct MountStream {
  std::shared_ptr<const sollan_common::network::TlsClientConfig> tls_config;  // outlives the TLS stream
  std::variant<boost::asio::ip::tcp::socket, sollan_common::network::TlsStream> stream;
};

// Makes a fresh TLS client configuration for one exchange: the data connections' by default; tests trust
// their own certificate authority.
using TlsConfigMaker = std::function<std::shared_ptr<const sollan_common::network::TlsClientConfig>()>;

// Opens a connection to `address` (host:port): plain TCP without a server name, else TLS verified for it.
boost::asio::awaitable<std::expected<MountStream, sollan_common::network::NetworkError>>
connect_to_mount_server(std::string_view address, const std::optional<ServerName>& server_name,
                        resolver::HostResolver& resolver, const TlsConfigMaker& tls_config);

// What an exchange needs of its client; fixed when the client is made.
struct MountServerSettings {
  std::string control_server;
  std::string tls_server_name;
  bool insecure = false;
  std::optional<std::string> token;
  std::shared_ptr<IdentitySigner> signer;  // used only without a token
  std::optional<std::string> caller_identity;
  resolver::HostResolver* resolver = &resolver::system_resolver();
  TlsConfigMaker tls_config = &sollan_common::network::TlsClientConfig::create;
  std::chrono::milliseconds timeout = EXCHANGE_TIMEOUT;
};

// The parts of a request that come from the client's state, read when the request is built.
struct RequestFields {
  std::string mount_name;
  bool enable_leaderless_reads = false;
  bool is_first_mount = false;
};

struct ExchangeTimings {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds sts_sign{0};
  std::chrono::milliseconds write{0};
  std::chrono::milliseconds read{0};
};

struct ExchangeOutcome {
  std::expected<AuthenticationState, AuthenticationResult> result;
  ExchangeTimings timings;
};

// One exchange: connect, sign (without a token), send the request, read and validate the answer. Gives up
// as retryable when it has no complete answer within `settings.timeout`.
boost::asio::awaitable<ExchangeOutcome> exchange_with_mount_server(
    const MountServerSettings& settings, std::function<RequestFields()> request_fields);

}  // namespace ostrel_client::auth
