// The authentication client: the cached mount-server answer, its refreshes and the refresh task.

#include "ostrel_client/auth/mount/client.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/retry.h"
#include "sollan_common/sync/blocking.h"

namespace ostrel_client::auth {

namespace asio = boost::asio;
namespace async = sollan_common::async;
using sollan_common::network::NetworkError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "ostrel_client::auth::mount";

// Elapsed time on the steady clock, so wall-clock changes do not disturb the timings.
long long milliseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Delays start at 100 ms, grow by a factor of 2 and are capped at 5 s. The parameters are fixed,
// so a rejected set ends the process rather than returning an error.
sollan_common::retry::ExponentialBackoffStrategy exchange_backoff() {
  auto strategy = sollan_common::retry::ExponentialBackoffStrategy::create(
      {.base_delay = std::chrono::milliseconds(100), .cap = std::chrono::seconds(5), .multiplier = 2.0});
  if (!strategy) sollan_common::panic("invalid back-off of mount-server exchanges: {}", strategy.error());
  return *strategy;
}

// Default sleep between retries; Shared uses a sleep from AuthenticationOptions instead when one
// is given.
asio::awaitable<void> sleep_on_timer(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// State that every copy of AuthenticationClient and the refresh task share: fixed settings, the
// cached answer under a mutex, the endpoint-change channel and the client's own leaderless
// receiver.
struct AuthenticationClient::Shared {
  Shared(MountServerSettings settings, sollan_common::types::MountName mount_name,
         EndpointChanges endpoint_changes, leaderless::Receiver leaderless, AuthenticationOptions& options)
      : settings(std::move(settings)),
        mount_name(std::move(mount_name)),
        endpoint_changes(std::move(endpoint_changes)),
        leaderless_receiver(std::move(leaderless)),
        refresh_interval(options.refresh_interval),
        sleep(options.sleep ? std::move(options.sleep) : &sleep_on_timer) {}

  const MountServerSettings settings;
  const sollan_common::types::MountName mount_name;
  // Empty until the first successful exchange; afterwards it holds the latest answer.
  sollan_common::sync::Mutex<std::optional<AuthenticationState>> state;
  const EndpointChanges endpoint_changes;
  // Separate from the refresh task's receiver. It is locked briefly when a request is built and
  // again when a sent change is marked as seen.
  sollan_common::sync::Mutex<leaderless::Receiver> leaderless_receiver;
  // True until the first exchange succeeds; its value goes into every request.
  std::atomic<bool> is_first_mount{true};
  const std::chrono::milliseconds refresh_interval;
  const std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  const sollan_common::retry::ExponentialBackoffStrategy backoff = exchange_backoff();
};

// A given token is used as is and no STS identity is made; with neither a token nor a maker, the
// settings carry no token and no signer. The first exchange must succeed, with transient failures
// retried, before the refresh task starts, so a returned client always has cached state.
asio::awaitable<std::expected<AuthenticationClient, NetworkError>> AuthenticationClient::create(
    std::string control_server, sollan_common::types::MountName mount_name, std::optional<std::string> token,
    std::optional<std::string> sts_region, EndpointChanges endpoint_changes, leaderless::Receiver leaderless,
    ControlConnection connection, StsIdentityMaker make_sts_identity, AuthenticationOptions options) {
  MountServerSettings settings;
  settings.tls_server_name = resolver::host_of(control_server);
  settings.control_server = std::move(control_server);
  settings.insecure = connection == ControlConnection::Insecure;
  settings.token = std::move(token);
  settings.resolver = options.resolver;
  settings.tls_config = options.tls_config;
  settings.timeout = options.exchange_timeout;
  if (!settings.token && make_sts_identity) {
    auto identity = co_await make_sts_identity(std::move(sts_region));
    if (!identity) co_return std::unexpected(NetworkError::connection_failed(std::move(identity.error())));
    settings.signer = std::move(identity->signer);
    settings.caller_identity = std::move(identity->caller_identity);
  }

  // The client's own receiver starts where the task's does; each marks changes seen on its own.
  leaderless::Receiver shared_receiver = leaderless;
  auto shared = std::make_shared<Shared>(std::move(settings), std::move(mount_name),
                                         std::move(endpoint_changes), std::move(shared_receiver), options);
  // Only this client owns the task group. The task's copy gets none, so the task does not hold its
  // own group, and shutdown on that copy does nothing.
  AuthenticationClient client(shared, std::make_shared<async::TaskGroup>());
  auto first = co_await client.get_or_refresh_endpoint(Refresh::IfExpired);
  if (!first) co_return std::unexpected(std::move(first.error()));
  client.tasks_->spawn(co_await asio::this_coro::executor,
                       refresh_task(AuthenticationClient(shared, nullptr), std::move(leaderless)));
  co_return client;
}

// One exchange with the mount server and no retry. On success it replaces the cached state,
// announces an endpoint change and clears the first-mount flag.
asio::awaitable<std::expected<AuthenticationState, AuthenticationResult>>
AuthenticationClient::refresh_endpoint_no_retry() const {
  const auto start = Clock::now();
  // The coroutine keeps its own share: the object it was called on may go while it waits.
  const AuthenticationClient self = *this;
  const auto& shared = self.shared_;
  bool carries_leaderless_change = false;
  // Builds the request fields when the exchange asks for them. A leaderless setting is included
  // only when the receiver reports a change, and the flag records it for marking once the exchange
  // succeeds.
  auto fields = [&self, &shared, &carries_leaderless_change] {
    RequestFields request;
    request.mount_name = self.get_mount_name();
    {
      auto receiver = shared->leaderless_receiver.lock();
      auto changed = receiver->has_changed();
      if (changed && *changed) {
        request.enable_leaderless_reads = receiver->borrow();
        carries_leaderless_change = true;
      }
    }
    request.is_first_mount = shared->is_first_mount.load();
    return request;
  };
  auto outcome = co_await exchange_with_mount_server(shared->settings, std::move(fields));
  if (!outcome.result) co_return std::unexpected(std::move(outcome.result.error()));
  // Only a change that reached the mount server is seen: a failed exchange leaves it for the next one.
  if (carries_leaderless_change) (void)shared->leaderless_receiver.lock()->borrow_and_update();

  const AuthenticationState& fresh = *outcome.result;
  {
    auto state = shared->state.lock();
    // Announces only a change against an earlier answer, and it sends the old state, whose
    // connections are to be closed.
    if (*state && (*state)->endpoint != fresh.endpoint) {
      // A full channel drops the notice, but the new state below is stored anyway.
      if (shared->endpoint_changes.len() >= ENDPOINT_CHANGES_CAPACITY) {
        OSTREL_LOG_ERROR(log_target, "Endpoint changed channel is full, dropping notification of new state");
      } else {
        (void)shared->endpoint_changes.send(**state);
        OSTREL_LOG_INFO(log_target,
                        "Endpoint changed from {} to {}, notifying network to close old connections",
                        resolver::to_string((*state)->endpoint), resolver::to_string(fresh.endpoint));
      }
    }
    *state = fresh;
  }
  const auto& timings = outcome.timings;
  OSTREL_LOG_INFO(
      log_target,
      "[MOUNT-TIMING] refresh_endpoint_no_retry total: {}ms (connect={}ms, sts_sign={}ms, write={}ms, "
      "read={}ms)",
      milliseconds_since(start), timings.connect.count(), timings.sts_sign.count(), timings.write.count(),
      timings.read.count());
  // Cleared only after a successful exchange, so a failed first mount is retried as a first mount.
  shared->is_first_mount.store(false);
  co_return std::move(*outcome.result);
}

// Returns unexpired cached state when there is some; otherwise it refreshes until an exchange
// succeeds or fails permanently, retrying retryable failures without limit.
asio::awaitable<std::expected<AuthenticationState, NetworkError>> AuthenticationClient::get_or_refresh_endpoint(
    Refresh refresh) const {
  const AuthenticationClient self = *this;
  const auto& shared = self.shared_;
  auto valid_state = [&shared]() -> std::optional<AuthenticationState> {
    auto state = shared->state.lock();
    // State counts as valid only while its expiry is later than the current UTC time.
    if (*state && (*state)->expiry > datetime::UtcDateTime::now()) return **state;
    return std::nullopt;
  };
  if (refresh == Refresh::IfExpired) {
    if (auto state = valid_state()) co_return std::move(*state);
  }
  OSTREL_LOG_TRACE(log_target, "AuthenticationState has expired or force_refresh={}, refreshing from the control plane",
                   refresh == Refresh::Force);
  for (std::uint64_t attempt = 0;; ++attempt) {
    // Checked on every pass, so state stored by another caller's refresh during the sleep is
    // returned without a new exchange.
    if (auto state = valid_state()) {
      OSTREL_LOG_DEBUG(log_target, "Found valid cached authentication state, returning it");
      co_return std::move(*state);
    }
    auto refreshed = co_await self.refresh_endpoint_no_retry();
    if (refreshed) co_return std::move(*refreshed);
    const auto& failure = refreshed.error();
    if (failure.kind == AuthenticationResult::Kind::Permanent) {
      OSTREL_LOG_ERROR(log_target, "Permanent authentication failure: {}", failure.text);
      co_return std::unexpected(NetworkError::connection_failed(failure.text));
    }
    // attempt is 0 for the first failure; when the strategy gives no delay, the wait is 5 s.
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        shared->backoff.next_delay(attempt, std::nullopt).value_or(std::chrono::seconds(5)));
    OSTREL_LOG_WARN(log_target, "Control plane authentication error: {}, retrying in {}ms", failure.text,
                    delay.count());
    co_await shared->sleep(delay);
  }
}

// A copy of the cached answer, empty before the first success; it never contacts the server.
std::optional<AuthenticationState> AuthenticationClient::try_get_cached_endpoint() const {
  return *shared_->state.lock();
}

// Empty when no answer is cached yet.
std::vector<EndpointInfo> AuthenticationClient::get_read_endpoints() const {
  auto state = shared_->state.lock();
  return *state ? (*state)->read_endpoints : std::vector<EndpointInfo>{};
}

// A mount named by file system id uses that id as is. A qualified name is replaced by the server's
// file system id once an answer is cached, and its text is used before that.
std::string AuthenticationClient::get_mount_name() const {
  const auto& name = shared_->mount_name.value();
  if (const auto* id = std::get_if<sollan_common::types::FileSystemId>(&name)) return fmt::format("{}", *id);
  auto state = shared_->state.lock();
  if (*state) return fmt::format("{}", (*state)->file_system_id);
  return std::string(std::get<sollan_common::types::MountName::QualifiedName>(name).text());
}

// Only the client made by create has a task group; on other copies this returns at once.
asio::awaitable<void> AuthenticationClient::shutdown() const {
  if (tasks_) co_await tasks_->shutdown();
}

// Refreshes on a fixed schedule, and at once when the leaderless setting changes. Failures are
// logged and left to the next tick or change; the loop has no exit of its own.
asio::awaitable<void> AuthenticationClient::refresh_task(AuthenticationClient client,
                                                         leaderless::Receiver leaderless) {
  const auto interval = client.shared_->refresh_interval;
  auto next_tick = Clock::now() + interval;
  // Once every sender of the switch is gone its wait would end at once on every pass: only ticks remain.
  bool watching = true;
  while (true) {
    if (watching) {
      auto woke = co_await async::select(async::sleep_until(next_tick), leaderless.changed());
      if (woke.index() == 0) {
        // Ticks advance from the planned time, not from when the refresh ended, so a slow refresh
        // does not push later ticks back. A wake from a change leaves next_tick as it was.
        next_tick += interval;
      } else if (!std::get<1>(woke)) {
        // changed() gave false; from here only the timer drives refreshes.
        watching = false;
        continue;
      }
    } else {
      co_await async::wait(async::sleep_until(next_tick));
      next_tick += interval;
    }
    auto refreshed = co_await client.refresh_endpoint_no_retry();
    if (refreshed) continue;
    if (refreshed.error().kind == AuthenticationResult::Kind::Permanent) {
      OSTREL_LOG_WARN(log_target, "Background endpoint refresh failed permanently: {}",
                      refreshed.error().text);
    } else {
      OSTREL_LOG_WARN(log_target, "Background endpoint refresh failed (retryable): {}",
                      refreshed.error().text);
    }
  }
}

}  // namespace ostrel_client::auth
