#pragma once
// `AuthenticationClient`, the client's standing link to the mount server: it keeps the latest answer of
// the exchange (exchange.h), refreshes it on demand and in the background, and announces endpoint changes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_client/auth/identity.h"
#include "ostrel_client/auth/mount/exchange.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_client/resolver.h"
#include "sollan_common/async/broadcast.h"
#include "sollan_common/async/task_group.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/tls.h"
#include "sollan_common/types.h"

namespace ostrel_client::auth {

// The capacity of the endpoint-change channel that the client announces endpoint moves on.
inline constexpr std::size_t ENDPOINT_CHANGES_CAPACITY = 10;
// How often the refresh task asks the mount server, whatever the cached state's expiry.
inline constexpr std::chrono::seconds REFRESH_INTERVAL{300};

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

// How `get_or_refresh_endpoint` starts: with the cached state, or straight at the exchange loop (which
// still answers with a cached state that is valid when it looks).
enum class Refresh {
  IfExpired,
  Force,
};

// How the exchanges reach the mount server: over TLS, or over plain TCP (test servers).
enum class ControlConnection {
  Tls,
  Insecure,
};

// The client's standing link to the mount server: the cached answer (`AuthenticationState`), refreshed on
// demand and by a background task every `refresh_interval` and whenever the leaderless switch changes. A
// refresh that moves the primary endpoint sends the previous state on the endpoint-change channel, so that
// connections to the old endpoint get closed. Copies share the state, the channel, the leaderless receiver,
// the first-mount flag and the signer. No lock is held across an exchange; any number may run at once.
//
// Cached state: empty -> present (first successful exchange, in `create`) -> replaced (every later
// success); never emptied. First-mount flag: true until the first successful exchange, then false.
// Refresh task: started by `create`, owned by the client and its copies; it ends when `shutdown` runs or
// the last copy goes (it holds a copy that shares everything but itself).
class AuthenticationClient {
 public:
  // Runs the first exchange, retrying retryable failures without limit, then starts the refresh task on the
  // calling coroutine's executor, through the task boundary (a failure that ends it is logged). Fails with
  // ConnectionFailed on a permanent failure or when the STS identity cannot be had (`make_sts_identity` is
  // used only without a token).
  static boost::asio::awaitable<std::expected<AuthenticationClient, sollan_common::network::NetworkError>>
  create(std::string control_server, sollan_common::types::MountName mount_name,
         std::optional<std::string> token, std::optional<std::string> sts_region,
         EndpointChanges endpoint_changes, leaderless::Receiver leaderless, ControlConnection connection,
         StsIdentityMaker make_sts_identity, AuthenticationOptions options = {});

  // One exchange; on success the state is stored (announcing an endpoint move) and returned.
  boost::asio::awaitable<std::expected<AuthenticationState, AuthenticationResult>> refresh_endpoint_no_retry()
      const;

  // The cached state while it has not expired (unless forced); else exchanges until one succeeds or one
  // fails permanently (ConnectionFailed with its text).
  boost::asio::awaitable<std::expected<AuthenticationState, sollan_common::network::NetworkError>>
  get_or_refresh_endpoint(Refresh refresh) const;

  // A copy of the cached state, expired or not; none before the first success.
  std::optional<AuthenticationState> try_get_cached_endpoint() const;
  std::vector<EndpointInfo> get_read_endpoints() const;
  // How the request names the disk: the qualified name until the first success, its id afterwards.
  std::string get_mount_name() const;

  // Ends the refresh task, for every copy, and completes once it has ended. The cached state and the
  // refreshes that callers ask for keep working.
  boost::asio::awaitable<void> shutdown() const;

 private:
  struct Shared;
  AuthenticationClient(std::shared_ptr<Shared> shared, std::shared_ptr<sollan_common::async::TaskGroup> tasks)
      : shared_(std::move(shared)), tasks_(std::move(tasks)) {}
  static boost::asio::awaitable<void> refresh_task(AuthenticationClient client,
                                                   leaderless::Receiver leaderless);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<sollan_common::async::TaskGroup> tasks_;  // none in the refresh task's own copy
};

}  // namespace ostrel_client::auth
