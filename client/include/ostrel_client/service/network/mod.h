/*
 * Declares the transport contract, a registry of per-location congestion windows and the network
 * class whose service methods all lead into send_request_with_retry and from there into
 * send_batch_with_retry. A service call holds one slot, or two for lookup with readdir. Each
 * message is stamped with a fresh operation id, its slot number and, when given, the caller's uid
 * and gid. The call then loops over attempts, each under a newly awaited window permit and a fresh
 * deadline. Shared state sits behind shared pointers in Parts and in the id counter, so every
 * clone_box copy draws from the same slot pool, windows and ids. Answers become typed results
 * through reader functions passed to call, or are dropped by call_ignoring_answer.
 */
#pragma once
// `ProtocolClientNetwork`, the client's one gateway to the data servers and the implementation of the
// service interface. Every request passes two gates here, a request slot of the `SlotPool` (its number
// travels as `slot_id`) and a permit of its location's congestion window, before the transport takes it;
// the answer's statuses are judged (retry.h) and the attempt is repeated with back-off until it succeeds or
// fails for good. Copies are cheap and share everything: the transport, the slot pool, the windows, the
// operation-id counter and the authentication client.
//
// A batch call: attempt n (its slots held by the caller, one window permit) -> success (permit reports
// success) | failure | retry (permit reports failure, back-off wait, attempt n + 1). No attempt limit.
//
// The transport is a template parameter: the multiplexing network client in the product, a scripted
// in-process client in tests.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/auth/mount.h"
#include "ostrel_client/err.h"
#include "ostrel_client/service/client/commit.h"
#include "ostrel_client/service/client/mod.h"
#include "ostrel_client/service/client/requests.h"
#include "ostrel_client/service/network/retry.h"
#include "ostrel_client/service/network/slot_pool.h"
#include "ostrel_client/service/read_limit.h"
#include "ostrel_client/service/wire.h"
#include "sollan_common/context/deadline.h"
#include "sollan_common/network/congestion.h"
#include "sollan_common/network/mod.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::network {

using sollan_common::network::DynamicAsyncCongestionWindow;
using sollan_common::network::NetworkLocationId;
using sollan_common::types::FileSystemId;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;

// Operation ids count up by one from this value: the first take_operation_id on a newly built
// network returns it and the next returns it plus one, whichever copy asks.
inline constexpr std::uint64_t FIRST_OPERATION_ID = 3141590000;
// The deadline of one attempt, counted from when that attempt is sent; each retry gets a new one,
// so a call as a whole has no time limit.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};

// What the gateway needs of its transport.
template <class C>
concept ServiceTransport = requires(C& client, NetworkLocationId location,
                                    std::shared_ptr<const RequestBatch> batch,
                                    sollan_common::context::Deadline deadline,
                                    const boost::asio::ip::tcp::endpoint& address) {
  { client.send_request(location, batch, deadline) } -> std::same_as<boost::asio::awaitable<NetworkOutcome>>;
  // A transport must also accept a shutdown of the connection at an endpoint address; the concept
  // sets no return type for it, while send_request must yield exactly an awaitable NetworkOutcome.
  client.shutdown_location_by_address(address);
};

// One congestion window per location, "sfp_" and the location number, between 1 and the maximum. Location
// 0's exists from the start; the others are made on first use and never removed.
class CongestionWindows {
 public:
  // Fails only for a maximum of 0.
  static std::expected<std::shared_ptr<CongestionWindows>, std::string> create(std::uint32_t max_window);

  // Returns the window of `location`, making it on the first call, so every request to one
  // location goes through the same window.
  DynamicAsyncCongestionWindow get_or_create(NetworkLocationId location);
  // Every window, by location.
  std::vector<std::pair<NetworkLocationId, DynamicAsyncCongestionWindow>> windows() const;

 private:
  // Private, so a CongestionWindows exists only through create, which rejects a maximum of 0 and
  // hands the registry out behind a shared pointer.
  explicit CongestionWindows(std::uint32_t max_window) : max_window_(max_window) {}

  // Keyed by the raw location number and guarded by a mutex, as every copy of the network reaches
  // this one registry through its shared pointer.
  sollan_common::sync::Mutex<std::map<std::uint64_t, DynamicAsyncCongestionWindow>> windows_;
  std::uint32_t max_window_;
};

// All the class needs of Client is the ServiceTransport concept, so any transport meeting it fits
// here without a common base class.
template <ServiceTransport Client>
class ProtocolClientNetwork final : public client::OstrelService {
 public:
  using Request = file_protocol::RequestOperation;
  template <class T>
  using Result = client::Result<T>;

  // The parts a network is assembled from (get_client_network).
  struct Parts {
    // Held by shared pointer, like the windows and slot pool, so copies of the network share it.
    std::shared_ptr<Client> client;
    // Looked up again on every attempt in send_batch_with_retry.
    std::shared_ptr<CongestionWindows> congestion_windows;
    // A single request takes one slot from it and lookup_inode_with_readdir takes two.
    std::shared_ptr<SlotPool> slot_pool;
    // When present, it serves the endpoint refresh that a retry may ask for, and
    // ping_all_endpoints pings one location for each read endpoint it lists.
    std::optional<auth::AuthenticationClient> auth_client;  // absent for a direct connection
    FileSystemId file_system_id;
    // In this file it is only reported through max_congestion_window(); the windows take their
    // limit from the value passed to CongestionWindows::create.
    std::uint32_t max_congestion_window = 64;
    bool crc_disabled = false;  // commits send their writes without a CRC
    // Every back-off wait between attempts goes through this function, so it can be replaced by
    // one that does not use a real timer.
    Sleep sleep = timer_sleep();
  };

  // Each constructed network starts its own counter at FIRST_OPERATION_ID; only copies of that
  // network share the counter.
  explicit ProtocolClientNetwork(Parts parts)
      : parts_(std::move(parts)),
        next_operation_id_(std::make_shared<std::atomic<std::uint64_t>>(FIRST_OPERATION_ID)) {}

  // These accessors hand out the shared parts themselves, so a caller that copies one keeps it
  // alive beyond the network.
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
    // One back-off sequence per call; each retry asks it for the next wait.
    RetryDelay delay;
    // The loop ends only through a co_return; the attempt number counts from 0 and goes into the
    // AttemptContext the answer is judged with.
    for (std::uint64_t attempt = 0;; ++attempt) {
      // A new permit is awaited on every attempt, so each retry waits for room in the location's
      // window again.
      auto permit = co_await parts_.congestion_windows->get_or_create(location).acquire_permit();
      // The same shared batch is sent again, so its operation ids and slot numbers are identical
      // on every attempt.
      auto outcome = co_await parts_.client->send_request(
          location, batch, sollan_common::context::Deadline::after(REQUEST_DEADLINE));
      AttemptOutcome judged = handle_network_response(
          AttemptContext{parts_.file_system_id, request_name, attempt}, std::move(outcome));
      if (auto* succeeded = std::get_if<AttemptSucceeded>(&judged)) {
        // Every path reports the permit exactly once, moving it, before it returns or waits.
        std::move(permit).note_success();
        co_return std::move(succeeded->results);
      }
      if (auto* failed = std::get_if<AttemptFailed>(&judged)) {
        std::move(permit).note_failure();
        co_return std::unexpected(std::move(failed->error));
      }
      // The remaining outcome is read as AttemptRetry; its endpoint refresh runs only when an
      // authentication client exists, so a direct connection simply waits and tries again.
      if (std::get<AttemptRetry>(judged).refresh_endpoint && parts_.auth_client) {
        // A failed refresh ends the whole call with that error instead of retrying.
        if (auto refresh_failed =
                co_await refresh_endpoint_after_unowned(*parts_.auth_client, parts_.file_system_id)) {
          std::move(permit).note_failure();
          co_return std::unexpected(std::move(*refresh_failed));
        }
      }
      // The permit is reported before the wait, so the back-off sleep runs with this attempt's
      // permit already settled.
      std::move(permit).note_failure();
      co_await parts_.sleep(delay.next());
    }
  }

  // Sends one operation under one slot: its answer, or its failure.
  boost::asio::awaitable<OperationResult> send_request_with_retry(Request request,
                                                                  std::string_view request_name,
                                                                  NetworkLocationId location,
                                                                  std::optional<UnixUserV1> user) {
    // Exactly one slot. It stays in `slots` until this coroutine returns, so its number stays
    // reserved through every retry; if no slot can be had, the call ends before anything is sent.
    auto slots = co_await parts_.slot_pool->acquire_range(1, 1);
    if (!slots) co_return std::unexpected(std::move(slots.error()));
    auto batch = std::make_shared<const RequestBatch>(
        RequestBatch{prepared(std::move(request), take_operation_id(), slots->front().slot(), user)});
    auto results = co_await send_batch_with_retry(std::move(batch), request_name, location);
    if (!results) co_return std::unexpected(std::move(results.error()));
    // Any count other than one is a server error; two results for a read give "Received unexpected
    // number of responses to read request: 2".
    if (results->size() != 1) {
      co_return std::unexpected(err::FileError::server_error(fmt::format(
          "Received unexpected number of responses to {} request: {}", request_name, results->size())));
    }
    co_return std::move(results->front());
  }

  // `count` pings: their round trips and the server's receive times.
  Result<client::EndpointPingResult> ping_endpoint(std::string label, NetworkLocationId location,
                                                   std::uint32_t count) {
    // Both lists are reserved for `count` entries; with a count of 0 nothing is sent and the
    // result holds only the label.
    client::EndpointPingResult result{std::move(label), {}, {}};
    result.round_trip_times_ns.reserve(count);
    result.server_receive_timestamps_ns.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The round trip is timed on the steady clock around the whole retrying send, so waits for a
      // slot, for the window and for back-off all count.
      const auto start = std::chrono::steady_clock::now();
      // A clock before the epoch sends 0.
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      // The send time goes into the ping as nanoseconds since the epoch on the wall clock.
      const auto sent_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
      auto response =
          co_await send_request_with_retry(client::ping_request(sent_ns), "ping", location, std::nullopt);
      // One failed ping fails the whole call and drops the times gathered so far.
      if (!response) co_return std::unexpected(std::move(response.error()));
      result.round_trip_times_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
              .count()));
      // A server receive time is added only when the answer is a ping response, so this list can
      // be shorter than the round-trip list, for example 3 round trips but 2 timestamps.
      if (response->response.response_data_case() == file_protocol::ResponseOperation::kPingResponse) {
        result.server_receive_timestamps_ns.push_back(
            response->response.pingresponse().server_receive_timestamp_ns());
      }
    }
    co_return result;
  }

  // ---- The service operations ----

  client::OwnedOstrelServiceClient clone_box() const override {
    // The copy shares the transport, slot pool, windows and id counter, because these are held by
    // shared pointer.
    return client::OwnedOstrelServiceClient(std::make_unique<ProtocolClientNetwork>(*this));
  }

  Result<std::pair<std::uint64_t, std::uint64_t>> reserve_inodes(std::uint64_t count) override {
    co_return co_await call(
        client::reserve_inodes_request(count), "reserve_inodes", std::nullopt,
        [](const NetworkResponse& response) { return client::read_reserve_inodes(response); });
  }

  Result<std::pair<vfs::InodeAttributes, vfs::JournalNonce>> get_attributes(
      InodeIdV1 inode, std::optional<UnixUserV1> user) override {
    co_return co_await call(
        client::get_attributes_request(inode), "getattr", user,
        [inode](const NetworkResponse& response) { return client::read_get_attributes(inode, response); });
  }

  Result<std::optional<client::LookupResponse>> lookup_inode(InodeIdV1 parent,
                                                             const client::DirectoryEntryName& name,
                                                             std::optional<UnixUserV1> user) override {
    auto response = co_await send_request_with_retry(client::lookup_request(parent, name), "lookup",
                                                     NetworkLocationId{0}, user);
    // A missing name is an answer, not a failure: NoSuchFile becomes an empty optional, and every
    // other error passes through.
    if (!response) {
      if (response.error().kind() == err::FileError::Kind::NoSuchFile)
        co_return std::optional<client::LookupResponse>();
      co_return std::unexpected(std::move(response.error()));
    }
    // An answer that arrives but cannot be parsed fails the call.
    auto parsed = client::parse_lookup_response(*response);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return std::optional<client::LookupResponse>(std::move(*parsed));
  }

  Result<
      std::pair<std::optional<client::LookupResponse>, std::optional<file_protocol::ReadDirectoryResponse>>>
  lookup_inode_with_readdir(InodeIdV1 parent, const client::DirectoryEntryName& name,
                            std::optional<UnixUserV1> user) override {
    // Two slots at once, one per message, held together for the whole retrying send.
    auto slots = co_await parts_.slot_pool->acquire_range(2, 2);
    if (!slots) co_return std::unexpected(std::move(slots.error()));
    // Two distinct ids, so the reader can tell the lookup's answer from the readdir's.
    const std::uint64_t lookup_id = take_operation_id();
    const std::uint64_t readdir_id = take_operation_id();
    auto batch = std::make_shared<RequestBatch>();
    batch->push_back(prepared(client::lookup_request(parent, name), lookup_id, (*slots)[0].slot(), user));
    // Reads the parent directory from offset 0 with verifier 0, in the same batch as the lookup.
    batch->push_back(
        prepared(client::read_directory_request(parent, 0, 0), readdir_id, (*slots)[1].slot(), user));
    auto results =
        co_await send_batch_with_retry(std::move(batch), "lookup_with_readdir", NetworkLocationId{0});
    // The held slots are cleared as soon as the send ends, whatever its result, before the answers
    // are read.
    slots->clear();
    if (!results) co_return std::unexpected(std::move(results.error()));
    co_return client::read_lookup_with_readdir(std::move(*results), lookup_id, readdir_id);
  }

  Result<file_protocol::ReadDirectoryResponse> read_directory(InodeIdV1 directory,
                                                              std::optional<std::uint64_t> offset,
                                                              std::optional<std::uint64_t> offset_verifier,
                                                              std::optional<UnixUserV1> user) override {
    co_return co_await call(
        client::read_directory_request(directory, offset, offset_verifier), "readdir", user,
        [](const NetworkResponse& response) { return client::parse_readdir_response(response); });
  }

  Result<std::optional<vfs::Bytes>> get_extended_attribute(InodeIdV1 inode,
                                                           std::span<const std::uint8_t> name,
                                                           std::optional<UnixUserV1> user) override {
    auto response = co_await send_request_with_retry(client::get_extended_attribute_request(inode, name),
                                                     "getxattr", NetworkLocationId{0}, user);
    if (!response) {
      // NoSuchAttribute means the attribute is absent and gives an empty optional, not an error.
      if (response.error().kind() == err::FileError::Kind::NoSuchAttribute)
        co_return std::optional<vfs::Bytes>();
      co_return std::unexpected(std::move(response.error()));
    }
    co_return client::read_extended_attribute(*response);
  }

  Result<void> list_extended_attributes(InodeIdV1 inode, std::set<client::XattrName>& names,
                                        std::optional<UnixUserV1> user) override {
    co_return co_await call(client::list_extended_attributes_request(inode), "listxattr", user,
                            [&names](const NetworkResponse& response) {
                              // The reader fills the caller's set through the captured reference,
                              // so `names` must stay valid until the call completes.
                              return client::read_extended_attribute_names(response, names);
                            });
  }

  Result<ResponseAttachment> read_inode(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                        bool leaderless, std::optional<UnixUserV1> user) override {
    // Checked before a slot is taken or anything is sent: a length above MAXIMUM_READ_SIZE fails
    // with InvalidArguments, while a length equal to it is sent.
    if (length > MAXIMUM_READ_SIZE)
      co_return std::unexpected(err::FileError(err::FileError::Kind::InvalidArguments));
    auto response = co_await send_request_with_retry(client::read_request(inode, offset, length, leaderless),
                                                     "read", NetworkLocationId{0}, user);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return client::read_inode_data(std::move(*response));
  }

  Result<void> checkout(InodeIdV1 inode, bool force, std::optional<UnixUserV1> user) override {
    // Only success or failure counts; the content of the answer is dropped.
    co_return co_await call_ignoring_answer(client::checkout_request(inode, force), "checkout", user);
  }

  Result<void> checkin(InodeIdV1 inode, std::optional<UnixUserV1> user) override {
    co_return co_await call_ignoring_answer(client::checkin_request(inode), "checkin", user);
  }

  Result<std::uint32_t> checkin_all() override {
    co_return co_await call(
        client::checkin_all_request(), "checkin_all", std::nullopt,
        [](const NetworkResponse& response) { return client::read_checkin_all(response); });
  }

  Result<std::pair<std::vector<InodeIdV1>, vfs::JournalNonce>> conditional_create(
      InodeIdV1 parent, const client::DirectoryEntryName& name, InodeIdV1 new_inode,
      vfs::InodeAttributes attributes, std::optional<UnixUserV1> user) override {
    co_return co_await call(
        client::conditional_create_request(parent, name, new_inode, std::move(attributes)),
        "conditional_create", user,
        [](const NetworkResponse& response) { return client::read_conditional_create(response); });
  }

  Result<std::vector<vfs::JournalNonce>> commit_unconditional(
      std::span<client::UnconditionalTransactionBatch> batches, std::uint64_t batch_num) override {
    // The commit goes through the commit code, which is given this network.
    co_return co_await client::commit_unconditional(*this, batches, batch_num);
  }

  Result<void> set_immutable(InodeIdV1 inode) override {
    co_return co_await call_ignoring_answer(client::set_immutable_request(inode), "set_immutable",
                                            std::nullopt);
  }

  Result<void> set_mutable(InodeIdV1 inode) override {
    co_return co_await call_ignoring_answer(client::set_mutable_request(inode), "set_mutable", std::nullopt);
  }

  Result<std::vector<InodeIdV1>> list_immutable_subtrees() override {
    co_return co_await call(
        client::list_immutable_subtrees_request(), "list_immutable_subtrees", std::nullopt,
        [](const NetworkResponse& response) { return client::read_immutable_subtrees(response); });
  }

  Result<std::vector<client::EndpointPingResult>> ping_all_endpoints(std::uint32_t count) override {
    std::vector<client::EndpointPingResult> results;
    // Location 0 is pinged first, under the label "file system"; if it fails, the call ends with
    // no results.
    auto primary = co_await ping_endpoint("file system", NetworkLocationId{0}, count);
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    results.push_back(std::move(*primary));
    if (parts_.auth_client) {
      const std::size_t endpoints = parts_.auth_client->get_read_endpoints().size();
      // Read endpoints from index 1 on map to the location of the same number. With three listed,
      // locations 0, 1 and 2 are pinged, labelled "file system", "read-1" and "read-2". Without an
      // authentication client, only location 0 is pinged.
      for (std::size_t index = 1; index < endpoints; ++index) {
        auto pinged = co_await ping_endpoint(fmt::format("read-{}", index), NetworkLocationId{index}, count);
        if (!pinged) co_return std::unexpected(std::move(pinged.error()));
        results.push_back(std::move(*pinged));
      }
    }
    co_return results;
  }

  Result<vfs::JournalNonce> create_checkpoint(std::string_view name) override {
    // The checkpoint id is made once per call, so every retry of the send carries the same id.
    co_return co_await call(client::create_checkpoint_request(name, client::new_checkpoint_id()),
                            "create_checkpoint", std::nullopt, [](const NetworkResponse& response) {
                              return client::read_create_checkpoint(response);
                            });
  }

 private:
  // The common course of one request: send it to location 0, pass a failure on, read the answer.
  template <class Read>
  auto call(Request request, std::string_view request_name, std::optional<UnixUserV1> user, Read read)
      -> boost::asio::awaitable<std::invoke_result_t<Read&, const NetworkResponse&>> {
    // The awaitable yields whatever `read` returns, so that type must accept std::unexpected of a
    // FileError for a failed send.
    auto response =
        co_await send_request_with_retry(std::move(request), request_name, NetworkLocationId{0}, user);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return read(*response);
  }

  // Any answer is success; its data is not looked at.
  Result<void> call_ignoring_answer(Request request, std::string_view request_name,
                                    std::optional<UnixUserV1> user) {
    // Used by checkout, checkin, set_immutable and set_mutable.
    auto response =
        co_await send_request_with_retry(std::move(request), request_name, NetworkLocationId{0}, user);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return std::expected<void, err::FileError>{};
  }

  // The request as it travels: its operation id, slot and caller added.
  static std::shared_ptr<const RequestMessage> prepared(Request request, std::uint64_t operation_id,
                                                        std::uint32_t slot, std::optional<UnixUserV1> user) {
    // Operation id and slot are set on this function's own copy of the request; the caller fields
    // are written only when a user is given and are otherwise left unset.
    request.set_operation_id(operation_id);
    request.set_slot_id(slot);
    if (user) {
      request.mutable_requesting_user()->set_uid(user->uid);
      request.mutable_requesting_user()->set_gid(user->gid);
    }
    // Wrapped as shared and const, so every retry sends one unchanging message.
    return std::make_shared<const RequestMessage>(RequestMessage{std::move(request), {}});
  }

  // Copied with the network; the shared pointers inside it are what copies share.
  Parts parts_;
  // Behind a shared pointer, so every copy of this network draws from one counter and no two of
  // their operations get the same id.
  std::shared_ptr<std::atomic<std::uint64_t>> next_operation_id_;
};

}  // namespace ostrel_client::service::network
