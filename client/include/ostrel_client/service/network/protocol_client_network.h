/*
 * Layers the service interface over RequestSender. Each override builds its request, sends it to
 * location 0 through the base's retrying send and reads the answer. For lookup and getxattr, a
 * not-found error becomes an empty optional. The base holds the transport, slot pool, windows and
 * ids; this class adds only a task group, shared by its copies, whose background tasks hold just
 * the sender part. Shutdown first takes its own shares of the task group, transport and
 * authentication client, then stops them in that order.
 */
#pragma once
// `ProtocolClientNetwork`, the implementation of the service interface: one method per kind of request,
// each building its request message, sending it through the request sender it is built on
// (request_sender.h) and reading the answer into plain values or a `FileError`. Copies are cheap and share
// everything, the network's background tasks included.
//
// Ownership: the background tasks (listeners, summaries) belong to the network and are handed only its
// sender, which does not keep them alive. `shutdown` ends them, then the transport's connections, then the
// authentication client's refresh task, and completes once all have ended; dropping the last copy of the
// network aborts the tasks, after which the transport and its connections go with the last sender.
// Network: running -> shut down (every request fails; nothing runs).

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_client/err.h"
#include "ostrel_client/service/client/commit.h"
#include "ostrel_client/service/client/requests.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/service/network/request_sender.h"
#include "ostrel_client/service/read_limit.h"
#include "ostrel_client/service/wire.h"
#include "sollan_common/async/task_group.h"
#include "sollan_common/network/ids.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::network {

using sollan_common::types::InodeIdV1;

// Client must meet the same ServiceTransport concept as the RequestSender base it is used with.
template <ServiceTransport Client>
class ProtocolClientNetwork final : public client::OstrelService, public RequestSender<Client> {
 public:
  using Sender = RequestSender<Client>;
  using Request = file_protocol::RequestOperation;
  using Parts = typename Sender::Parts;
  template <class T>
  using Result = client::Result<T>;

  using Sender::auth_client;
  using Sender::send_batch_with_retry;
  using Sender::send_request_with_retry;
  using Sender::slot_pool;
  using Sender::take_operation_id;

  // Each constructed network gets a new, empty task group; copies made from it share that group.
  explicit ProtocolClientNetwork(Parts parts)
      : Sender(std::move(parts)), tasks_(std::make_shared<sollan_common::async::TaskGroup>()) {}

  // The sending part alone, as a background task holds it.
  const Sender& sender() const noexcept { return *this; }

  // Starts a background task of this network (holding `sender()`, never the network itself).
  void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    // The task runs on `executor` and is tracked by the group rather than by the caller, so
    // shutdown can wait for it.
    tasks_->spawn(executor, std::move(task));
  }

  // The order matters: the tasks have ended before the transport shuts down, so none of them is
  // still using it, and the authentication client's refresh stops last.
  boost::asio::awaitable<void> shutdown() override {
    // Its own shares: the handle it was called on may go meanwhile.
    auto tasks = tasks_;
    auto transport = this->transport();
    auto auth = auth_client();
    co_await tasks->shutdown();
    co_await transport->shutdown();
    // A direct connection has no authentication client, so there is nothing to stop.
    if (auth) co_await auth->shutdown();
  }

  client::OwnedOstrelServiceClient clone_box() const override {
    // The copy shares the task group and the sender's shared parts, so a shutdown through any copy
    // stops them for all.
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
    // Always location 0; a NoSuchFile answer means the name is absent and gives an empty optional.
    auto response = co_await send_request_with_retry(client::lookup_request(parent, name), "lookup",
                                                     NetworkLocationId{0}, user);
    if (!response) {
      if (response.error().kind() == err::FileError::Kind::NoSuchFile)
        co_return std::optional<client::LookupResponse>();
      co_return std::unexpected(std::move(response.error()));
    }
    auto parsed = client::parse_lookup_response(*response);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    co_return std::optional<client::LookupResponse>(std::move(*parsed));
  }

  Result<
      std::pair<std::optional<client::LookupResponse>, std::optional<file_protocol::ReadDirectoryResponse>>>
  lookup_inode_with_readdir(InodeIdV1 parent, const client::DirectoryEntryName& name,
                            std::optional<UnixUserV1> user) override {
    // Both slots are taken together; if they cannot be had, the call ends before anything is sent.
    auto slots = co_await slot_pool()->acquire_range(2, 2);
    if (!slots) co_return std::unexpected(std::move(slots.error()));
    const std::uint64_t lookup_id = take_operation_id();
    const std::uint64_t readdir_id = take_operation_id();
    auto batch = std::make_shared<RequestBatch>();
    // Each message gets its own id and its own slot from the pair, the lookup first.
    batch->push_back(prepared_request(client::lookup_request(parent, name), lookup_id, (*slots)[0], user));
    batch->push_back(
        prepared_request(client::read_directory_request(parent, 0, 0), readdir_id, (*slots)[1], user));
    auto results =
        co_await send_batch_with_retry(std::move(batch), "lookup_with_readdir", NetworkLocationId{0});
    // give_back is called as soon as the send ends, whatever its result, so the slots are not held
    // while the answers are parsed.
    slots->give_back();
    if (!results) co_return std::unexpected(std::move(results.error()));
    // The two answers are told apart by the operation ids taken above.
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
      // An absent attribute gives an empty optional; every other error passes through.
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
                              return client::read_extended_attribute_names(response, names);
                            });
  }

  Result<ResponseAttachment> read_inode(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                        client::ReadRoute route, std::optional<UnixUserV1> user) override {
    // An oversized read is refused here with InvalidArguments, before any slot is taken; a length
    // of exactly MAXIMUM_READ_SIZE is sent.
    if (length > MAXIMUM_READ_SIZE) co_return std::unexpected(err::FileError(err::FileError::Kind::InvalidArguments));
    // The caller's route travels inside the request, while the request itself still goes to
    // location 0.
    auto response = co_await send_request_with_retry(client::read_request(inode, offset, length, route), "read",
                                                     NetworkLocationId{0}, user);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return client::read_inode_data(std::move(*response));
  }

  Result<void> checkout(InodeIdV1 inode, client::CheckoutForce force, std::optional<UnixUserV1> user) override {
    // The content of the answer is ignored; only whether the retrying send succeeded counts.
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

  boost::asio::awaitable<client::CommitResult> commit_unconditional(
      std::span<client::UnconditionalTransactionBatch> batches, std::uint64_t batch_num) override {
    // The commit code is given this network itself and yields a CommitResult rather than a plain
    // Result.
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
    // `this->` is needed because ping_endpoint comes from a dependent base class, which
    // unqualified lookup does not search; the using-declarations above do the same for the other
    // base members.
    auto primary = co_await this->ping_endpoint("file system", NetworkLocationId{0}, count);
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    results.push_back(std::move(*primary));
    if (auth_client()) {
      // With three read endpoints listed, locations 1 and 2 are pinged after location 0, as
      // "read-1" and "read-2"; the first failure ends the call.
      const std::size_t endpoints = auth_client()->get_read_endpoints().size();
      for (std::size_t index = 1; index < endpoints; ++index) {
        auto pinged =
            co_await this->ping_endpoint(fmt::format("read-{}", index), NetworkLocationId{index}, count);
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
    // A failed send becomes std::unexpected of the FileError, which the reader's result type must
    // accept.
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

  // Shared by the copies of the network, not by its senders: the last copy to go aborts the tasks.
  std::shared_ptr<sollan_common::async::TaskGroup> tasks_;
};

}  // namespace ostrel_client::service::network
