#pragma once
// The interface through which the rest of the client talks to the file-system service: one asynchronous
// operation per kind of request, answered with plain values or a `FileError`. The client cache, the
// file-system layer and the JavaScript binding hold it as an `OwnedOstrelServiceClient` and never build
// protocol messages themselves. Abandoning a pending operation abandons its request; the slots and
// permits it held are given back.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/err.h"
#include "ostrel_client/service/client/commit.h"
#include "ostrel_client/service/wire.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::client {

using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;
using sollan_common::types::UnixUserV1;

template <class T>
using Result = boost::asio::awaitable<std::expected<T, err::FileError>>;

// A lookup's answer. `attributes` and `journal_nonce` are both present or both absent.
struct LookupResponse {
  std::optional<InodeIdV1> inode_id;
  std::optional<vfs::InodeAttributes> attributes;
  std::optional<sollan_common::types::DirentOffset> offset;
  std::optional<vfs::JournalNonce> journal_nonce;
  bool operator==(const LookupResponse&) const = default;
};
void debug_fmt(std::string& out, const LookupResponse& response);

// The round trips of the pings to one endpoint; a server timestamp only for answers that carried one.
struct EndpointPingResult {
  std::string label;
  std::vector<std::uint64_t> round_trip_times_ns;
  std::vector<std::uint64_t> server_receive_timestamps_ns;
};

using XattrName = vfs::Bytes;

// Which request reads file data: the one the leader answers, or the leaderless one.
enum class ReadRoute { Leader, Leaderless };
// Whether a checkout asks the server to take the delegation from another client that holds it.
enum class CheckoutForce { Normal, Force };

class OwnedOstrelServiceClient;

class OstrelService {
 public:
  virtual ~OstrelService() = default;

  // A new handle sharing every shared part of this one.
  virtual OwnedOstrelServiceClient clone_box() const = 0;

  // A range of consecutive inode ids reserved for this client: (first id, count), at least one id, none of
  // them 0 and none past the largest id.
  virtual Result<std::pair<std::uint64_t, std::uint64_t>> reserve_inodes(std::uint64_t count) = 0;
  virtual Result<std::pair<vfs::InodeAttributes, vfs::JournalNonce>> get_attributes(
      InodeIdV1 inode, std::optional<UnixUserV1> user) = 0;
  // None when the name does not exist.
  virtual Result<std::optional<LookupResponse>> lookup_inode(InodeIdV1 parent, const DirectoryEntryName& name,
                                                             std::optional<UnixUserV1> user) = 0;
  // The lookup and the first page of the parent's listing, in one exchange.
  virtual Result<
      std::pair<std::optional<LookupResponse>, std::optional<file_protocol::ReadDirectoryResponse>>>
  lookup_inode_with_readdir(InodeIdV1 parent, const DirectoryEntryName& name,
                            std::optional<UnixUserV1> user) = 0;
  virtual Result<file_protocol::ReadDirectoryResponse> read_directory(
      InodeIdV1 directory, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> offset_verifier,
      std::optional<UnixUserV1> user) = 0;
  // None when the inode has no such attribute, or the answer carries no value.
  virtual Result<std::optional<vfs::Bytes>> get_extended_attribute(InodeIdV1 inode,
                                                                   std::span<const std::uint8_t> name,
                                                                   std::optional<UnixUserV1> user) = 0;
  // Adds the name of every attribute of the inode to `names`.
  virtual Result<void> list_extended_attributes(InodeIdV1 inode, std::set<XattrName>& names,
                                                std::optional<UnixUserV1> user) = 0;
  // The bytes read. A length above MAXIMUM_READ_SIZE fails with InvalidArguments before anything is sent.
  virtual Result<ResponseAttachment> read_inode(InodeIdV1 inode, std::uint64_t offset, std::uint64_t length,
                                                ReadRoute route, std::optional<UnixUserV1> user) = 0;
  virtual Result<void> checkout(InodeIdV1 inode, CheckoutForce force, std::optional<UnixUserV1> user) = 0;
  virtual Result<void> checkin(InodeIdV1 inode, std::optional<UnixUserV1> user) = 0;
  // The number of delegations the service took back.
  virtual Result<std::uint32_t> checkin_all() = 0;
  // Creates the inode under the name when the name does not exist: (delegations issued, journal nonce).
  virtual Result<std::pair<std::vector<InodeIdV1>, vfs::JournalNonce>> conditional_create(
      InodeIdV1 parent, const DirectoryEntryName& name, InodeIdV1 new_inode, vfs::InodeAttributes attributes,
      std::optional<UnixUserV1> user) = 0;
  // One journal nonce per batch, in batch order; on failure, the error beside the nonces of the batches
  // that the server committed all the same (CommitFailure). The data of every write is taken out of the
  // batches. The caller keeps the frame bounds stated in commit.h; breaking them panics.
  virtual boost::asio::awaitable<CommitResult> commit_unconditional(
      std::span<UnconditionalTransactionBatch> batches, std::uint64_t batch_num) = 0;
  virtual Result<void> set_immutable(InodeIdV1 inode) = 0;
  virtual Result<void> set_mutable(InodeIdV1 inode) = 0;
  virtual Result<std::vector<InodeIdV1>> list_immutable_subtrees() = 0;
  // `count` pings to the primary endpoint, then to each read endpoint after the first.
  virtual Result<std::vector<EndpointPingResult>> ping_all_endpoints(std::uint32_t count) = 0;
  virtual Result<vfs::JournalNonce> create_checkpoint(std::string_view name) = 0;

  // Ends the service for every handle: its background tasks end and its connections close, and requests
  // fail from then on. Completes once all of them have ended. Dropping the last handle ends them as well,
  // without waiting.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// An owned handle to a service. Copying it makes an independent handle to the same service (`clone_box`).
class OwnedOstrelServiceClient {
 public:
  explicit OwnedOstrelServiceClient(std::unique_ptr<OstrelService> service) : service_(std::move(service)) {}
  OwnedOstrelServiceClient(const OwnedOstrelServiceClient& other)
      : OwnedOstrelServiceClient(other->clone_box()) {}
  OwnedOstrelServiceClient& operator=(const OwnedOstrelServiceClient& other) {
    if (this != &other) service_ = std::move(other->clone_box().service_);
    return *this;
  }
  OwnedOstrelServiceClient(OwnedOstrelServiceClient&&) noexcept = default;
  OwnedOstrelServiceClient& operator=(OwnedOstrelServiceClient&&) noexcept = default;

  OstrelService* operator->() const noexcept { return service_.get(); }
  OstrelService& operator*() const noexcept { return *service_; }

 private:
  std::unique_ptr<OstrelService> service_;
};

}  // namespace ostrel_client::service::client
