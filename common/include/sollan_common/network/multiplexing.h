#pragma once
// The client through which the service layer sends every request batch to a data server. Per data-server
// address it keeps a small set of multiplexed connections, opened on the first request that needs the
// address; each request takes one of the address's request permits, goes to a connection picked at
// random and waits for its answer. Transient failures are retried with back-off until the deadline.
//
// Location map: an address enters it when its first request has opened its connections, and leaves it
// only through `shutdown_location_by_address` (or with the client). Concurrent first requests for one
// address may each open a set; the first to finish inserts it and the others drop theirs.
// Client: serving -> shut down (`shutdown`: every connection closed and its tasks ended; requests fail at
// once from then on, and nothing opens again).

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sollan_common/async/notify.h"
#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/semaphore.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/context/deadline.h"
#include "sollan_common/log.h"
#include "sollan_common/network/client.h"
#include "sollan_common/network/connection.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/response.h"
#include "sollan_common/network/tls.h"
#include "sollan_common/retry.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::network {

// The strategy of `send_request`: 100 ms, doubling, at most 1 s, while the deadline leaves 200 µs.
const retry::ExponentialBackoffStrategy& default_send_retry_strategy();

// A uniformly drawn index below `count`, from a thread-local generator.
std::size_t random_index(std::size_t count);

template <Protocol P, class Delegate, class RequestBatch>
class MultiplexingNetworkClient {
 public:
  using Conn = Connection<P, Delegate, RequestBatch>;
  using Owned = OwnedConnection<P, Delegate, RequestBatch>;
  using DecodedBatch = typename Conn::DecodedBatch;
  using Outcome = typename Conn::Outcome;
  using Endpoint = boost::asio::ip::tcp::endpoint;

  // `tls_config` is the configuration of TLS connections; without one, the public roots are trusted.
  // Connection counts and permits below 1 are raised to 1 (none would leave requests waiting for ever).
  MultiplexingNetworkClient(std::shared_ptr<const P> protocol, std::uint64_t connections_per_location,
                            std::uint64_t request_permits_per_location, Delegate delegate,
                            std::optional<std::string> tls_server_name,
                            std::shared_ptr<const TlsClientConfig> tls_config = nullptr,
                            ConnectionSettings settings = {})
      : delegate_(std::move(delegate)),
        tls_server_name_(std::move(tls_server_name)),
        protocol_(std::move(protocol)),
        connections_per_location_(std::max<std::uint64_t>(connections_per_location, 1)),
        request_permits_per_location_(std::max<std::uint64_t>(request_permits_per_location, 1)),
        settings_(settings) {
    auto [ended, connections_ended] = async::oneshot::channel<std::monostate>();
    lifetime_.lock()->token = std::make_shared<async::oneshot::Sender<std::monostate>>(std::move(ended));
    connections_ended_.emplace(std::move(connections_ended));
    if (tls_server_name_) {
      tls_config_ = tls_config ? std::move(tls_config) : TlsClientConfig::create();
    } else {
      OSTREL_LOG_WARN(kClientLogTarget, "TLS client disabled, will try to use insecure connections");
    }
  }

  MultiplexingNetworkClient(const MultiplexingNetworkClient&) = delete;
  MultiplexingNetworkClient& operator=(const MultiplexingNetworkClient&) = delete;

  boost::asio::awaitable<Outcome> send_request(NetworkLocationId location,
                                               std::shared_ptr<const RequestBatch> batch,
                                               context::Deadline deadline) {
    return send_request_with_retry(location, std::move(batch), deadline, default_send_retry_strategy());
  }

  // Retries transient failures while the strategy gives a delay; then the outcome is `Unanswered` with
  // request id 0. Other errors are returned at once.
  boost::asio::awaitable<Outcome> send_request_with_retry(NetworkLocationId location,
                                                          std::shared_ptr<const RequestBatch> batch,
                                                          context::Deadline deadline,
                                                          const retry::RetryStrategy& strategy) {
    for (std::uint64_t attempt = 0;; ++attempt) {
      auto outcome = co_await send_request_internal(location, batch, deadline);
      if (outcome || !outcome.error().is_transient()) co_return outcome;
      const auto delay = strategy.next_delay(attempt, deadline.deadline());
      if (!delay) co_return Response<DecodedBatch>(Unanswered{NetworkRequestId{0}});
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  // One attempt: choose a connection within the deadline, then submit the batch on it.
  boost::asio::awaitable<Outcome> send_request_internal(NetworkLocationId location,
                                                        std::shared_ptr<const RequestBatch> batch,
                                                        context::Deadline deadline) {
    auto address = co_await delegate_.get_location_address(location);
    if (!address) co_return std::unexpected(std::move(address.error()));
    // An address with connections has one picked here: only a request that finds none awaits the opening.
    std::optional<Conn> chosen = pick(*address);
    if (!chosen) {
      auto opened = co_await choose_connection(location, *address, deadline);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      chosen.emplace(std::move(*opened));
    }
    co_return co_await chosen->submit(std::move(batch), deadline);
  }

  void shutdown_location_by_address(const Endpoint& address) {
    std::vector<Owned> removed;
    {
      auto map = connections_.lock();
      auto found = map->find(address);
      if (found != map->end()) {
        removed = std::move(found->second);
        map->erase(found);
        OSTREL_LOG_INFO(kClientLogTarget, "Shutting down {} connections for location {}", removed.size(),
                        fmt::streamed(address));
      } else {
        OSTREL_LOG_DEBUG(kClientLogTarget, "No connections found for location {}", fmt::streamed(address));
      }
    }
    // Dropped outside the map's lock: each drop takes its connection state's lock.
  }

  // Closes every connection for good: waiting requests are answered `Unanswered`, openings in progress give
  // up, and every later request fails at once with an InternalError. Completes once every task of every
  // connection has ended, and so every socket is closed; a later call returns at once.
  boost::asio::awaitable<void> shutdown() {
    std::shared_ptr<const void> token;
    {
      auto lifetime = lifetime_.lock();
      if (lifetime->shut_down) co_return;
      lifetime->shut_down = true;
      token = std::move(lifetime->token);
    }
    closing_.notify_waiters();
    std::map<Endpoint, std::vector<Owned>, EndpointLess> removed;
    removed.swap(*connections_.lock());
    removed.clear();
    token.reset();
    // Connections still being opened hold the token too, until their opening gives up.
    (void)co_await async::wait(connections_ended_->recv());
  }

 private:
  // A connection of the location's address, picked at random; the address's connections are opened first
  // when it has none, within the deadline.
  boost::asio::awaitable<std::expected<Conn, NetworkError>> choose_connection(NetworkLocationId location,
                                                                              Endpoint address,
                                                                              context::Deadline deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      if (auto picked = pick(address)) co_return std::move(*picked);
      // Made before the check, so that a shut-down after it still wakes the opening.
      auto closing = closing_.notified();
      if (lifetime_.lock()->shut_down) co_return std::unexpected(shut_down_error());
      auto opening = co_await (initialize_connections(location, address) || deadline.as_future() ||
                               async::wait(std::move(closing)));
      if (opening.index() == 1) {
        const std::string text = fmt::format("Timed out getting connection to location {}", location);
        OSTREL_LOG_DEBUG(kClientLogTarget, "{}", text);
        co_return std::unexpected(NetworkError::connection_failed(text));
      }
      if (opening.index() == 2) co_return std::unexpected(shut_down_error());
      auto& opened = std::get<0>(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      std::vector<Owned> surplus;
      {
        auto map = connections_.lock();
        if (lifetime_.lock()->shut_down) {
          surplus = std::move(*opened);
        } else if (!map->contains(address)) {
          map->emplace(address, std::move(*opened));
        } else {
          surplus = std::move(*opened);
        }
      }
    }
  }

  std::optional<Conn> pick(const Endpoint& address) const {
    auto map = connections_.lock();
    auto found = map->find(address);
    if (found == map->end()) return std::nullopt;
    return found->second[random_index(found->second.size())].connection();
  }

  static NetworkError shut_down_error() {
    return NetworkError::internal_error("Network client is shut down");
  }

  // Opens the address's connections; they share one set of request permits.
  boost::asio::awaitable<std::expected<std::vector<Owned>, NetworkError>> initialize_connections(
      NetworkLocationId location, const Endpoint& address) {
    std::shared_ptr<const void> token = lifetime_.lock()->token;
    if (!token) co_return std::unexpected(shut_down_error());
    auto permits = std::make_shared<async::Semaphore>(request_permits_per_location_);
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<Owned> opened;
    opened.reserve(connections_per_location_);
    for (std::uint64_t index = 0; index < connections_per_location_; ++index) {
      // Named: `Config` is an aggregate with members that have non-trivial destructors, which GCC 12
      // destroys twice when it is initialised in a full-expression that awaits.
      typename Conn::Config config{delegate_,        index,       location,  address,   permits,
                                   tls_server_name_, tls_config_, protocol_, settings_, token};
      auto connection = co_await Conn::open(executor, std::move(config));
      if (!connection) co_return std::unexpected(std::move(connection.error()));
      opened.push_back(std::move(*connection));
    }
    co_return std::move(opened);
  }

  struct EndpointLess {
    bool operator()(const Endpoint& a, const Endpoint& b) const { return a < b; }
  };

  Delegate delegate_;
  std::optional<std::string> tls_server_name_;
  std::shared_ptr<const TlsClientConfig> tls_config_;
  std::shared_ptr<const P> protocol_;
  std::uint64_t connections_per_location_;
  std::uint64_t request_permits_per_location_;
  ConnectionSettings settings_;
  sync::Mutex<std::map<Endpoint, std::vector<Owned>, EndpointLess>> connections_;  // locked before lifetime_

  struct Lifetime {
    bool shut_down = false;
    std::shared_ptr<const void> token;  // every connection's state holds a copy; none once shut down
  };
  sync::Mutex<Lifetime> lifetime_;
  // Closed when the last copy of the token goes: every connection task has ended. Taken by `shutdown`.
  std::optional<async::oneshot::Receiver<std::monostate>> connections_ended_;
  async::Notify closing_;  // wakes the openings in progress at shut-down
};

}  // namespace sollan_common::network
