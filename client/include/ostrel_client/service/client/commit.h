#pragma once
// Unconditional commits: the client's accumulated changes, grouped by the transaction executor into
// batches, each sent as one request operation whose commands are the batch's changes and whose attachments
// are the written data. The requests go out in frames of as many requests as there are free request slots,
// and the server answers each with the journal position at which it recorded it.
//
// A commit: P = 0 -> (take S slots, 1 <= S <= N - P; build S requests; P += S; send them as one frame;
// read one journal nonce per request)* -> done with N nonces | failed with the first error, beside the
// nonce of every batch the server committed (groups already sent stay committed when a later one fails).
//
// Frame bounds, which the caller keeps (the file-system executor bounds its submissions in commands, bytes
// and attachments): however the slots fall, any of a call's batches may travel in one frame, so the wire's
// limits bind the whole call. Encoded together as one frame, its requests must fit the frame limits: at most
// 65535 batches, at most 254 writes with data in a batch, no write above 2 MiB, and 3 MiB in all, counting
// 10 bytes of frame header, per batch 6 bytes and its encoded request, per write with data 5 bytes and the
// data. A call beyond them is a broken invariant: it panics before it sends the group that breaks them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_client/err.h"
#include "ostrel_client/service/layers.h"
#include "ostrel_client/service/wire.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/log.h"
#include "sollan_common/types.h"

namespace ostrel_client::service::client {

// The placement of one data write.
struct SerializableWriteFileData {
  sollan_common::types::InodeIdV1 inode_id;
  sollan_common::types::FileOffset offset;  // where in the file the data goes
  std::uint64_t new_file_size = 0;
  std::uint64_t prepend_zeroes = 0;
  std::uint64_t data_len = 0;
};
void debug_fmt(std::string& out, const SerializableWriteFileData& command);

struct UnconditionalTransaction {
  // A file data write. Only `command` and `attachment` travel; the rest stays with the caller.
  struct Data {
    std::shared_ptr<CacheEntryRef> inode_ref;
    vfs::RequestNonce nonce;
    std::optional<sollan_common::bytes::Range<>> file_range_to_clean;
    SerializableWriteFileData command;
    std::optional<DataChain> attachment;  // taken out by the commit
  };
  struct Metadata {
    std::shared_ptr<MetadataTransaction> transaction;
  };
  std::variant<Data, Metadata> value;
};
// Data { inode_ref: ..., ... } or Metadata(<the transaction>).
void debug_fmt(std::string& out, const UnconditionalTransaction& transaction);

// One batch becomes one request.
struct UnconditionalTransactionBatch {
  std::vector<UnconditionalTransaction> transactions;
};
void debug_fmt(std::string& out, const UnconditionalTransactionBatch& batch);

// The CRC-64 (Crc64Accumulator) of exactly the bytes the chain's attachment carries: positions 0 to the
// chain's length, gaps as zeros and zero pieces in full. The server checks the attachment against it, so a
// correct frame is never refused.
std::uint64_t crc_chain_buffer(const DataChain& chain);

// Whether a commit's writes that have data carry their CRC.
enum class WriteCrc { Send, Skip };

// The request of one batch: one command per transaction in order, the data of every `Data` transaction
// moved into an attachment (in command order), a CRC with every write that has data unless skipped.
// A metadata transaction that fails to convert fails the whole request.
boost::asio::awaitable<std::expected<RequestMessage, err::FileError>> build_commit_request(
    UnconditionalTransactionBatch& batch, std::uint64_t operation_id, std::uint32_t slot, WriteCrc write_crc);

// The journal nonce of one commit answer, or the commit's failure.
std::expected<vfs::JournalNonce, err::FileError> read_commit_result(OperationResult result);

// A commit that ended with an error. What the server committed stays committed: `committed[i]` holds batch
// i's journal nonce when the server answered it with one, so that the caller marks exactly those clean;
// none when it did not, or when its answer never came.
struct CommitFailure {
  err::FileError error;
  std::vector<std::optional<vfs::JournalNonce>> committed;  // one per batch of the call
  bool operator==(const CommitFailure&) const = default;
};
// CommitFailure { error: ..., committed: [Some(JournalNonce { .. }), None, ...] }
void debug_fmt(std::string& out, const CommitFailure& failure);

// One journal nonce per batch, in batch order, or the failure.
using CommitResult = std::expected<std::vector<vfs::JournalNonce>, CommitFailure>;

// The frame bounds of one call (at the top), checked group by group as if every request built so far
// travelled in one frame. Breaking them panics.
class CommitFrameBudget {
 public:
  explicit CommitFrameBudget(std::size_t batches);
  // Counts the requests of one group, before it is sent.
  void count(const RequestBatch& group);

 private:
  std::size_t batches_;
  std::size_t frame_size_;
};

// The commit over a network that offers `slot_pool()`, `take_operation_id()`, `crc_disabled()` and
// `send_batch_with_retry` (the request sender). Empty input sends nothing and takes no slot.
template <class Network>
boost::asio::awaitable<CommitResult> commit_unconditional(Network& network,
                                                          std::span<UnconditionalTransactionBatch> batches,
                                                          std::uint64_t batch_num) {
  OSTREL_LOG_TRACE("ostrel_client::service::client",
                   "commit_unconditional(): batch_num={} sending {} requests: {}", batch_num, batches.size(),
                   sollan_common::debug::dbg(batches));
  CommitFrameBudget budget(batches.size());
  std::vector<std::optional<vfs::JournalNonce>> committed(batches.size());
  auto failed = [&committed](err::FileError error) {
    return std::unexpected(CommitFailure{std::move(error), std::move(committed)});
  };
  std::size_t handled = 0;
  while (handled < batches.size()) {
    auto slots = co_await network.slot_pool()->acquire_range(1, batches.size() - handled);
    if (!slots) co_return failed(std::move(slots.error()));
    auto requests = std::make_shared<RequestBatch>();
    requests->reserve(slots->size());
    for (const std::uint32_t slot : slots->numbers()) {
      const WriteCrc crc = network.crc_disabled() ? WriteCrc::Skip : WriteCrc::Send;
      auto request =
          co_await build_commit_request(batches[handled + requests->size()], network.take_operation_id(), slot, crc);
      if (!request) co_return failed(std::move(request.error()));
      requests->push_back(std::make_shared<const RequestMessage>(std::move(*request)));
    }
    budget.count(*requests);
    const std::size_t first = handled;
    handled += slots->size();
    auto results = co_await network.send_batch_with_retry(std::move(requests), "commit_unconditional",
                                                          sollan_common::network::NetworkLocationId{0});
    if (!results) co_return failed(std::move(results.error()));
    if (results->size() != slots->size()) {
      co_return failed(err::FileError::server_error(fmt::format(
          "Received unexpected number of responses to commit_unconditional request: {}", results->size())));
    }
    // Every answer of the group is read: requests after a failed one may still have been committed.
    std::optional<err::FileError> error;
    for (std::size_t k = 0; k < results->size(); ++k) {
      auto nonce = read_commit_result(std::move((*results)[k]));
      if (nonce) {
        committed[first + k] = *nonce;
      } else if (!error) {
        error = std::move(nonce.error());
      }
    }
    if (error) co_return failed(std::move(*error));
  }
  std::vector<vfs::JournalNonce> nonces;
  nonces.reserve(committed.size());
  for (const auto& nonce : committed) nonces.push_back(*nonce);
  co_return nonces;
}

}  // namespace ostrel_client::service::client
