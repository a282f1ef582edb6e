#pragma once
// The client's link to the mount server, which says where a disk is served: the primary data endpoint,
// read endpoints, the disk's id and how long that answer may be used. One exchange is one connection
// (TLS unless insecure), one JSON request and one newline-terminated JSON answer; `AuthenticationClient`
// keeps the latest answer, refreshes it, and announces endpoint changes.
//
// The answer line is a credential (every data connection presents it until it expires), and so are tokens
// and presigned URLs: none of them is ever logged or shown in a debug form.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_client/auth/identity.h"
#include "ostrel_client/datetime.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/resolver.h"
#include "sollan_common/async/broadcast.h"
#include "sollan_common/network/mod.h"
#include "sollan_common/network/tls.h"
#include "sollan_common/types.h"

namespace ostrel_client::auth {

// Where users learn how disk access is granted; named in authentication failures.
inline constexpr std::string_view DISK_USERS_DOCUMENTATION = "https://docs.ostrel.cloud/concepts/disk-users";
// The capacity of the endpoint-change channel that the client announces endpoint moves on.
inline constexpr std::size_t ENDPOINT_CHANGES_CAPACITY = 10;
// How often the refresh task asks the mount server, whatever the cached state's expiry.
inline constexpr std::chrono::seconds REFRESH_INTERVAL{300};
// The longest answer line accepted, newline included.
inline constexpr std::size_t MAX_RESPONSE_LINE = 1024 * 1024;
// An exchange without a complete answer by then fails as retryable.
inline constexpr std::chrono::seconds EXCHANGE_TIMEOUT{30};

// The failure of an exchange; the text is meant for the user.
struct AuthenticationResult {
  enum class Kind : std::uint8_t { Permanent, Retryable };
  Kind kind;
  std::string text;

  static AuthenticationResult permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
  static AuthenticationResult retryable(std::string text) { return {Kind::Retryable, std::move(text)}; }
  bool operator==(const AuthenticationResult&) const = default;
};
// Permanent("text") / Retryable("text").
void debug_fmt(std::string& out, const AuthenticationResult& result);

// One read endpoint, kept as the server wrote it.
struct EndpointInfo {
  std::string endpoint;
  std::string endpoint_port;
  std::string endpoint_server_name;
  bool operator==(const EndpointInfo&) const = default;
};
void debug_fmt(std::string& out, const EndpointInfo& info);

// The request of one exchange. Its JSON form has exactly these keys in this order, `Region` only when set.
struct EndpointRequest {
  std::string file_system_id;
  std::string authentication_strategy;
  std::string authentication_token;
  std::optional<std::string> region;
  bool enable_leaderless_reads = false;
  bool is_first_mount = false;
};
// Compact JSON, no terminator. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> serialize_endpoint_request(const EndpointRequest& request);

// The answer of one exchange, as read; `read_endpoints` is empty when the key was absent or null.
struct EndpointData {
  bool ok = false;
  std::optional<std::string> error;
  std::uint32_t error_code = 0;
  std::string username;
  std::string file_system_id;
  std::string endpoint;
  std::string endpoint_port;
  std::string endpoint_server_name;
  datetime::UtcDateTime expiry;
  std::string signature;
  std::vector<EndpointInfo> read_endpoints;
};
// Reads one answer. Keys may come in any order and unknown keys are ignored; a missing required key, a value
// of the wrong JSON type and a key given twice are errors. Error texts never quote the input.
std::expected<EndpointData, std::string> parse_endpoint_data(std::string_view line);

// The reading of `Expiry`: a string; "" is the epoch, anything else an RFC 3339 date-time in UTC.
std::expected<datetime::UtcDateTime, std::string> deserialize_maybe_datetime(std::string_view text);

// The failure an error answer stands for. `strategy` is "token" or "awssts"; `caller_identity` names the
// IAM role in the authentication-failed text.
AuthenticationResult map_error_code_to_authentication_result(
    std::uint32_t code, std::string_view message, std::string_view strategy,
    const std::optional<std::string>& caller_identity);

// Read endpoints on the primary endpoint's address first; the others by address text, bytewise; stable.
void sort_read_endpoints(std::vector<EndpointInfo>& endpoints, std::string_view primary);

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

// Seams of an authentication client; the defaults are the production ones.
struct AuthenticationOptions {
  resolver::HostResolver* resolver = &resolver::system_resolver();
  TlsConfigMaker tls_config = &sollan_common::network::TlsClientConfig::create;
  std::chrono::milliseconds exchange_timeout = EXCHANGE_TIMEOUT;
  std::chrono::milliseconds refresh_interval = REFRESH_INTERVAL;
  // Waits between retried exchanges; empty: a timer of the calling coroutine's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

using EndpointChanges = sollan_common::async::broadcast::Sender<AuthenticationState>;

// The client's standing link to the mount server: the cached answer (`AuthenticationState`), refreshed on
// demand and by a background task every `refresh_interval` and whenever the leaderless switch changes. A
// refresh that moves the primary endpoint sends the previous state on the endpoint-change channel, so that
// connections to the old endpoint get closed. Copies share the state, the channel, the leaderless receiver,
// the first-mount flag and the signer. No lock is held across an exchange; any number may run at once.
//
// Cached state: empty -> present (first successful exchange, in `create`) -> replaced (every later
// success); never emptied. First-mount flag: true until the first successful exchange, then false.
class AuthenticationClient {
 public:
  // Runs the first exchange, retrying retryable failures without limit, then starts the refresh task on the
  // calling coroutine's executor. Fails with ConnectionFailed on a permanent failure or when the STS
  // identity cannot be had (`make_sts_identity` is used only without a token).
  static boost::asio::awaitable<std::expected<AuthenticationClient, sollan_common::network::NetworkError>>
  create(std::string control_server, sollan_common::types::MountName mount_name,
         std::optional<std::string> token, std::optional<std::string> sts_region,
         EndpointChanges endpoint_changes, leaderless::Receiver leaderless, bool insecure,
         StsIdentityMaker make_sts_identity, AuthenticationOptions options = {});

  // One exchange; on success the state is stored (announcing an endpoint move) and returned.
  boost::asio::awaitable<std::expected<AuthenticationState, AuthenticationResult>> refresh_endpoint_no_retry()
      const;

  // The cached state while it has not expired (unless `force_refresh`); else exchanges until one succeeds
  // or one fails permanently (ConnectionFailed with its text).
  boost::asio::awaitable<std::expected<AuthenticationState, sollan_common::network::NetworkError>>
  get_or_refresh_endpoint(bool force_refresh) const;

  // A copy of the cached state, expired or not; none before the first success.
  std::optional<AuthenticationState> try_get_cached_endpoint() const;
  std::vector<EndpointInfo> get_read_endpoints() const;
  // How the request names the disk: the qualified name until the first success, its id afterwards.
  std::string get_mount_name() const;

 private:
  struct Shared;
  explicit AuthenticationClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static boost::asio::awaitable<void> refresh_task(AuthenticationClient client,
                                                   leaderless::Receiver leaderless);

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel_client::auth
