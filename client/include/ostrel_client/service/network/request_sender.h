#pragma once
// The request sender, the client's one way to the data servers: every request passes two gates, a request
// slot of the `SlotPool` (its number travels as `slot_id`) and a permit of its location's congestion
// window, before the transport takes it; the answer's statuses are judged (retry.h) and the attempt is
// repeated with back-off until it succeeds or fails for good. Copies are cheap and share everything: the
// transport, the slot pool, the windows, the operation-id counter and the authentication client.
//
// A batch call: attempt n (its slots held by the caller, one window permit) -> success (permit reports
// success) | failure | retry (permit reports failure, back-off wait, attempt n + 1). No attempt limit.
//
// The transport is a template parameter: the multiplexing network client in the product, a scripted
// in-process client in tests.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/err.h"
#include "ostrel_client/service/client/requests.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/service/network/congestion_windows.h"
#include "ostrel_client/service/network/retry.h"
#include "ostrel_client/service/network/slot_pool.h"
#include "ostrel_client/service/wire.h"
#include "sollan_common/context/deadline.h"
#include "sollan_common/network/response.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::network {

using sollan_common::types::FileSystemId;
using sollan_common::types::UnixUserV1;

inline constexpr std::uint64_t FIRST_OPERATION_ID = 3141590000;
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};

// What the sender needs of its transport. `shutdown` closes every connection for good and completes once
// the transport's tasks have ended; requests fail from then on.
template <class C>
concept ServiceTransport = requires(C& client, NetworkLocationId location,
                                    std::shared_ptr<const RequestBatch> batch,
                                    sollan_common::context::Deadline deadline,
                                    const boost::asio::ip::tcp::endpoint& address) {
  { client.send_request(location, batch, deadline) } -> std::same_as<boost::asio::awaitable<NetworkOutcome>>;
  client.shutdown_location_by_address(address);
  { client.shutdown() } -> std::same_as<boost::asio::awaitable<void>>;
};

// The request as it travels: its operation id, slot and caller added.
std::shared_ptr<const RequestMessage> prepared_request(file_protocol::RequestOperation request,
                                                       std::uint64_t operation_id, std::uint32_t slot,
                                                       std::optional<UnixUserV1> user);

template <ServiceTransport Client>
class RequestSender {
 public:
  using Request = file_protocol::RequestOperation;

  // The parts a sender is assembled from (get_client_network).
  struct Parts {
    std::shared_ptr<Client> client;
    std::shared_ptr<CongestionWindows> congestion_windows;
    std::shared_ptr<SlotPool> slot_pool;
    std::optional<auth::AuthenticationClient> auth_client;  // absent for a direct connection
    FileSystemId file_system_id;
    std::uint32_t max_congestion_window = 64;
    bool crc_disabled = false;  // commits send their writes without a CRC
    Sleep sleep = timer_sleep();
  };

  explicit RequestSender(Parts parts)
      : parts_(std::move(parts)),
        next_operation_id_(std::make_shared<std::atomic<std::uint64_t>>(FIRST_OPERATION_ID)) {}

  const std::shared_ptr<Client>& transport() const noexcept { return parts_.client; }
  const std::shared_ptr<SlotPool>& slot_pool() const noexcept { return parts_.slot_pool; }
  const std::shared_ptr<CongestionWindows>& congestion_windows() const noexcept {
    return parts_.congestion_windows;
  }
  const std::optional<auth::AuthenticationClient>& auth_client() const noexcept { return parts_.auth_client; }
  FileSystemId file_system_id() const noexcept { return parts_.file_system_id; }
  std::uint32_t max_congestion_window() const noexcept { return parts_.max_congestion_window; }
  bool crc_disabled() const noexcept { return parts_.crc_disabled; }

  // The next operation id; ids are shared by every copy and only grow.
  std::uint64_t take_operation_id() { return next_operation_id_->fetch_add(1); }

  // Sends `batch` to `location` until an attempt succeeds or fails for good: the results of the answer's
  // operations, in the answer's order, or one error for the whole batch. Every attempt sends the very
  // same messages; its caller holds their slots.
  boost::asio::awaitable<std::expected<std::vector<OperationResult>, err::FileError>> send_batch_with_retry(
      std::shared_ptr<const RequestBatch> batch, std::string_view request_name, NetworkLocationId location) {
    RetryDelay delay;
    for (std::uint64_t attempt = 0;; ++attempt) {
      auto permit = co_await parts_.congestion_windows->get_or_create(location).acquire_permit();
      auto outcome = co_await parts_.client->send_request(
          location, batch, sollan_common::context::Deadline::after(REQUEST_DEADLINE));
      AttemptOutcome judged = handle_network_response(
          AttemptContext{parts_.file_system_id, request_name, attempt}, std::move(outcome));
      if (auto* succeeded = std::get_if<AttemptSucceeded>(&judged)) {
        std::move(permit).note_success();
        co_return std::move(succeeded->results);
      }
      if (auto* failed = std::get_if<AttemptFailed>(&judged)) {
        std::move(permit).note_failure();
        co_return std::unexpected(std::move(failed->error));
      }
      if (std::get<AttemptRetry>(judged).refresh_endpoint && parts_.auth_client) {
        if (auto refresh_failed =
                co_await refresh_endpoint_after_unowned(*parts_.auth_client, parts_.file_system_id)) {
          std::move(permit).note_failure();
          co_return std::unexpected(std::move(*refresh_failed));
        }
      }
      std::move(permit).note_failure();
      co_await parts_.sleep(delay.next());
    }
  }

  // Sends one operation under one slot: its answer, or its failure.
  boost::asio::awaitable<OperationResult> send_request_with_retry(Request request,
                                                                  std::string_view request_name,
                                                                  NetworkLocationId location,
                                                                  std::optional<UnixUserV1> user) {
    auto slots = co_await parts_.slot_pool->acquire_range(1, 1);
    if (!slots) co_return std::unexpected(std::move(slots.error()));
    auto batch = std::make_shared<const RequestBatch>(
        RequestBatch{prepared_request(std::move(request), take_operation_id(), (*slots)[0], user)});
    auto results = co_await send_batch_with_retry(std::move(batch), request_name, location);
    if (!results) co_return std::unexpected(std::move(results.error()));
    if (results->size() != 1) {
      co_return std::unexpected(err::FileError::server_error(fmt::format(
          "Received unexpected number of responses to {} request: {}", request_name, results->size())));
    }
    co_return std::move(results->front());
  }

  // `count` pings: their round trips and the server's receive times.
  client::Result<client::EndpointPingResult> ping_endpoint(std::string label, NetworkLocationId location,
                                                           std::uint32_t count) {
    client::EndpointPingResult result{std::move(label), {}, {}};
    result.round_trip_times_ns.reserve(count);
    result.server_receive_timestamps_ns.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // A clock before the epoch sends 0.
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      const auto sent_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
      auto response =
          co_await send_request_with_retry(client::ping_request(sent_ns), "ping", location, std::nullopt);
      if (!response) co_return std::unexpected(std::move(response.error()));
      result.round_trip_times_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
              .count()));
      if (response->response.response_data_case() == file_protocol::ResponseOperation::kPingResponse) {
        result.server_receive_timestamps_ns.push_back(
            response->response.pingresponse().server_receive_timestamp_ns());
      }
    }
    co_return result;
  }

 private:
  Parts parts_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_operation_id_;
};

}  // namespace ostrel_client::service::network
