/*
 * Turns a batch of pending commands into commit requests and waits for all of them.
 * cut_into_submissions walks the pending work without awaiting. It turns each piece of work into
 * metadata transactions plus the file's dirty data, read from the file data cache. A Cutter groups
 * these into batches and submissions, and spawns a submit task on the JoinSet whenever a command,
 * cost or attachment limit is reached. Each submit task commits its batches, then marks clean
 * whatever the server committed: metadata by journal nonce, data by flush nonce and byte range.
 * execute joins every task and records a failure in the file system status.
 */
#include "ostrel_client/transaction/executor.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "ostrel_client/cache/carried_cache_ref.h"
#include "sollan_common/async/join_set.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/bytes/range.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::transaction {

namespace {

constexpr std::string_view log_target = "ostrel_client::transaction";

using cache::file::FileDataCache;
using service::client::UnconditionalTransaction;
using service::client::UnconditionalTransactionBatch;
using sollan_common::debug::dbg;
using sollan_common::types::FileOffset;
using DataRef = cache::CarriedCacheRef<FileDataCache::MetadataRef>;
using SubmissionResult = std::expected<void, err::FileError>;

// One commit request's worth of batches, and the guards of the pending commands it carries a part of.
struct Submission {
  // submit pairs batch i with entry i of the commit's reply, so the order here is the order the
  // reply is read in.
  std::vector<UnconditionalTransactionBatch> batches;
  // Holding these shared pointers keeps the guards alive as long as the submission, which submit
  // owns until its commit and cleaning end; a pointer is not repeated back to back.
  std::vector<SharedGuards> guards;
};

// Estimates a transaction's weight for the submission cost limit: 128 per attribute record, plus
// the command's share. That share is the value size plus 128 for an extended attribute, the length
// plus 1024 for a write, and 128 otherwise. For example, one attribute record with a 4096-byte
// write costs 128 + 4096 + 1024 = 5248.
std::uint64_t cost_of(const FileSystemTransaction& transaction) {
  std::uint64_t cost = 128 * transaction.set_attributes.size();
  if (!transaction.command) return cost;
  return cost + std::visit(
                    [](const auto& command) -> std::uint64_t {
                      using Command = std::remove_cvref_t<decltype(command)>;
                      if constexpr (std::is_same_v<Command, operations::setxattr::SetExtendedAttribute>) {
                        return (command.value ? command.value->size() : 0) + 128;
                      } else if constexpr (std::is_same_v<Command, operations::write::WriteFileData>) {
                        return command.length + 1024;
                      } else {
                        return 128;
                      }
                    },
                    transaction.command->value());
}

// One-line summary for the debug log: a data item by inode and range, a metadata item by its
// transaction's own format.
std::string describe(const UnconditionalTransaction& item) {
  if (const auto* data = std::get_if<UnconditionalTransaction::Data>(&item.value)) {
    return fmt::format("Data(inode={}, affected_range={})", dbg(*data->inode_ref), dbg(data->file_range_to_clean));
  }
  return static_cast<const FileSystemTransaction&>(*std::get<UnconditionalTransaction::Metadata>(item.value).transaction)
      .format();
}

// Marks one committed batch clean, item by item in order.
void clean_batch(const cache::Cache& cache, const UnconditionalTransactionBatch& batch, vfs::JournalNonce journal) {
  for (const UnconditionalTransaction& item : batch.transactions) {
    OSTREL_LOG_TRACE(log_target, "cleaning after finishing request: {}", dbg(item));
    if (const auto* data = std::get_if<UnconditionalTransaction::Data>(&item.value)) {
      // Only the last data item of each portion carries a range, covering the whole portion, so
      // the other items mark nothing here.
      if (data->file_range_to_clean) {
        const auto& reference = static_cast<const DataRef&>(*data->inode_ref).get();
        cache.file_data_cache().mark_data_clean(reference, data->nonce, *data->file_range_to_clean);
      }
    } else {
      const auto& metadata = std::get<UnconditionalTransaction::Metadata>(item.value);
      // Metadata is cleaned against the journal nonce the server returned for this batch.
      static_cast<const FileSystemTransaction&>(*metadata.transaction).mark_cache_clean(cache, journal);
    }
  }
}

// The service and cache are taken by value, so the spawned task holds its own copies rather than
// references into the Cutter; the commit's error, if any, is returned after cleaning.
boost::asio::awaitable<SubmissionResult> submit(service::client::OwnedOstrelServiceClient service, cache::Cache cache,
                                                Submission submission, std::uint64_t batch_number) {
  auto committed = co_await service->commit_unconditional(std::span(submission.batches), batch_number);
  if (!committed) {
    // What the server committed before the failure stays committed: those batches are clean.
    for (std::size_t i = 0; i < submission.batches.size() && i < committed.error().committed.size(); ++i) {
      if (const auto& journal = committed.error().committed[i]) clean_batch(cache, submission.batches[i], *journal);
    }
    co_return std::unexpected(std::move(committed.error().error));
  }
  // On success, batch i is cleaned with journal nonce i of the reply.
  for (std::size_t i = 0; i < submission.batches.size(); ++i) {
    clean_batch(cache, submission.batches[i], (*committed)[i]);
  }
  OSTREL_LOG_DEBUG(log_target, "spawn_request_submission(): batch_num={} completed", batch_number);
  co_return SubmissionResult{};
}

// The cutting of one execution: the submission being filled, the batch being filled, and the counts the
// limits apply to.
class Cutter {
 public:
  // Holds references only, so it must not outlive the service, cache and join set passed in, which
  // execute keeps on its own frame.
  Cutter(const service::client::OwnedOstrelServiceClient& service, const cache::Cache& cache,
         sollan_common::async::JoinSet<SubmissionResult>& submissions, std::uint64_t batch_number)
      : service_(service), cache_(cache), submissions_(submissions), batch_number_(batch_number) {}

  // The command count trips only above its maximum, the cost already at its maximum; both cover
  // only the submission being filled.
  bool over_limits() const { return commands > MAX_SUBMISSION_COMMANDS || cost >= MAX_SUBMISSION_COST; }

  // The current submission shares `guards` from now until it is spawned.
  void carry_guards(const SharedGuards& guards) {
    // Null guards are skipped, and a pointer equal to the last one carried is not added again, so
    // consecutive items of one piece of work share one entry.
    if (guards && (requests_.guards.empty() || requests_.guards.back() != guards)) requests_.guards.push_back(guards);
  }

  void append_batch(std::vector<UnconditionalTransaction> batch) {
    requests_.batches.push_back(UnconditionalTransactionBatch{std::move(batch)});
  }

  // Spawns the submission filled so far; the next one starts empty, carrying `guards` along.
  void spawn_request_submission(const SharedGuards& guards = nullptr) {
    // Resetting the counts makes the limits apply per submission; a caller that moves records into
    // the new submission must add their cost back, as cut_into_submissions does.
    Submission submission = std::exchange(requests_, Submission{});
    commands = 0;
    cost = 0;
    if (sollan_common::log::enabled(sollan_common::log::Level::Debug, log_target)) {
      // Reads the first transaction of the first batch, so it expects a non-empty submission;
      // every caller checks has_requests first.
      OSTREL_LOG_DEBUG(log_target, "spawn_request_submission(): batch_num={} sending {} transactions. first: {}",
                       batch_number_, submission.batches.size(),
                       describe(submission.batches.front().transactions.front()));
    }
    submissions_.spawn(submit(service_, cache_, std::move(submission), batch_number_));
    // Carrying after the swap gives the new submission the guards of the work still being cut.
    carry_guards(guards);
  }

  bool has_requests() const { return !requests_.batches.empty(); }

  std::uint64_t commands = 0;
  std::uint64_t cost = 0;

 private:
  const service::client::OwnedOstrelServiceClient& service_;
  const cache::Cache& cache_;
  sollan_common::async::JoinSet<SubmissionResult>& submissions_;
  std::uint64_t batch_number_;
  Submission requests_;
};

// The cutting, which never waits: kept out of the coroutine. GCC 12 under ThreadSanitizer wrongly finds the
// data items moved into a batch possibly uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Cuts each piece of pending work in order. The work's metadata records lead, and its data pieces
// follow in the same batch list. When a limit is hit partway through a file, the batch so far is
// appended and its submission spawned, and the remaining portions continue in a fresh one. A
// file's data may therefore span several submissions.
void cut_into_submissions(std::vector<PendingCommands> batch, Cutter& cutter, const FileDataCache& file_data,
                          std::atomic<std::uint64_t>& bytes_pushed) {
  for (PendingCommands& pending : batch) {
    // Cuts between pieces of work once limits are exceeded; an empty submission is never spawned.
    if (cutter.over_limits() && cutter.has_requests()) cutter.spawn_request_submission();
    OSTREL_LOG_TRACE(log_target, "transaction: {} is getting the data inode", dbg(pending));

    // The flush nonce, and the file's data entry, when the work has data to send.
    std::optional<vfs::RequestNonce> flush;
    std::optional<FileDataCache::MetadataRef> data_ref;
    if (const auto* file = std::get_if<FileCommands>(&pending.value())) {
      if (const auto bound = file->flush_bound()) {
        FileDataCache::MetadataRef reference = *file->inode_data_ref;
        flush = file_data.snapshot_for_flush(reference, *bound);
        // snapshot_for_flush gives no nonce when there is nothing to flush, and the work then
        // sends metadata only.
        if (flush) data_ref = std::move(reference);
      }
    }
    // Used only in the data branch's logs and panics; zero when there is no data.
    const sollan_common::types::InodeIdV1 affected_file =
        data_ref ? data_ref->key().inode_id : sollan_common::types::InodeIdV1{0};

    // into_vec consumes the work; its transactions become the leading metadata items of this
    // work's batch, in order.
    CommandsToSubmit commands = std::move(pending).into_vec();
    std::vector<UnconditionalTransaction> current;
    // With no transactions, the guards are carried only later, if data follows.
    if (!commands.transactions.empty()) cutter.carry_guards(commands.guards);
    std::uint64_t metadata_cost = 0;
    for (FileSystemTransaction& transaction : commands.transactions) {
      metadata_cost += cost_of(transaction);
      current.push_back(UnconditionalTransaction{UnconditionalTransaction::Metadata{
          std::make_shared<FileSystemTransaction>(std::move(transaction))}});
    }
    // Counted into the current submission now; if the first data portion forces a cut, the counts
    // are added again to the fresh submission, because spawning resets them.
    cutter.cost += metadata_cost;
    cutter.commands += commands.transactions.size();

    if (data_ref) {
      OSTREL_LOG_TRACE(log_target, "Flushing data from inode {} at nonce {}", dbg(affected_file), dbg(*flush));
      std::uint64_t attachments = 0;
      FileOffset offset{0};
      bool first = true;
      for (;;) {
        // A cut is due once the current batch holds MAX_BATCH_ATTACHMENTS attachments, or once the
        // submission is over its limits.
        const bool cut = attachments > MAX_BATCH_ATTACHMENTS - 1 || cutter.over_limits();
        // The next portion is asked for before the submission that carries the previous ones is spawned:
        // once that one commits, the flush may end as soon as nothing more is asked for.
        auto dirty = file_data.get_dirty_data(*data_ref, offset, MAX_BATCH_ATTACHMENTS - (cut ? 0 : attachments));
        // No portion here means the flush is complete, except on the first request, where it
        // contradicts the snapshot just taken.
        if (!dirty) {
          if (first) {
            sollan_common::panic(
                "start_file_data_snapshot returned that there was active, dirty data for inode={}, but "
                "get_dirty_data did not return it",
                dbg(affected_file));
          }
          break;
        }
        if (cut && first) {
          // The work's records go in one commit with its first bytes, never in an earlier one: the
          // submission filled so far goes without them.
          if (cutter.has_requests()) {
            // Spawning reset the counts, so the metadata records still held in current are counted
            // toward the new submission.
            cutter.spawn_request_submission(commands.guards);
            cutter.cost += metadata_cost;
            cutter.commands += current.size();
          }
        } else if (cut) {
          if (current.empty()) {
            sollan_common::panic(
                "commands_to_submit is empty; this means there was a transaction with no commands for inode "
                "{}",
                dbg(affected_file));
          }
          // The batch so far, holding the metadata and earlier portions, goes with the spawned
          // submission; the next portion starts a fresh batch with no attachments.
          cutter.append_batch(std::exchange(current, {}));
          cutter.spawn_request_submission(commands.guards);
          attachments = 0;
        }
        first = false;
        std::uint64_t total_size = 0;
        for (const auto& piece : dirty->pieces) {
          OSTREL_LOG_TRACE(log_target, "Writing file data {}", dbg(piece));
          // Each piece weighs its length plus 1024, the same weight added to the cost below.
          const std::uint64_t size = piece.command.data_len + 1024;
          if (size > MAX_WRITE_MESSAGE_SIZE) {
            sollan_common::panic("when attempting to send data write for inode={}, size={} > MAX_WRITE_MESSAGE_SIZE={}",
                                 dbg(affected_file), size, MAX_WRITE_MESSAGE_SIZE);
          }
          total_size += size;
        }
        // Counted when queued, not when committed; the scheduler reads and resets this total on
        // each sync.
        bytes_pushed.fetch_add(total_size, std::memory_order_relaxed);
        // Carried again because a cut may have spawned the submission that held the guards; a
        // repeat is skipped.
        cutter.carry_guards(commands.guards);
        for (std::size_t i = 0; i < dirty->pieces.size(); ++i) {
          auto& piece = dirty->pieces[i];
          if (piece.attachment) ++attachments;
          std::optional<sollan_common::bytes::Range<>> range;
          // Only the last piece gets the range, from this portion's start offset to its next
          // offset. For example, a portion from 0 to 65536 split into three pieces puts the range
          // 0..65536 on the third piece alone. The whole portion is thus marked clean once, after
          // all its pieces commit in the same batch.
          if (i + 1 == dirty->pieces.size()) range.emplace(offset.value, dirty->next_offset.value);
          cutter.cost += piece.command.data_len + 1024;
          cutter.commands += 1;
          current.push_back(UnconditionalTransaction{UnconditionalTransaction::Data{
              cache::carry(*data_ref), *flush, range, piece.command, std::move(piece.attachment)}});
        }
        // The next request starts where this portion ended.
        offset = dirty->next_offset;
      }
    }
    // Leftover items form this work's last batch; later work may still join the same submission.
    if (!current.empty()) cutter.append_batch(std::move(current));
  }
  // Sends whatever remains after the last piece of work.
  if (cutter.has_requests()) cutter.spawn_request_submission();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Cuts synchronously, then joins every submission before looking at results, so each commit
// finishes its cleaning first. Returns true when any submission failed, after marking the status
// failed with the first failure found. Returns false when all succeeded.
boost::asio::awaitable<bool> TransactionExecutor::execute(std::vector<PendingCommands> batch,
                                                          std::uint64_t batch_number) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  sollan_common::async::JoinSet<SubmissionResult> submissions(executor);
  Cutter cutter(service_, cache_, submissions, batch_number);
  cut_into_submissions(std::move(batch), cutter, cache_.file_data_cache(), *bytes_pushed_);

  std::vector<SubmissionResult> results;
  // A join error means the task itself ended abnormally, not that its commit failed, and it
  // becomes a panic here.
  while (auto joined = co_await sollan_common::async::wait(submissions.join_next())) {
    if (!joined->has_value()) {
      const auto& error = joined->error();
      if (error.is_panic()) sollan_common::panic(error.message());
      sollan_common::panic(error.text());
    }
    results.push_back(std::move(joined->value()));
  }
  for (const SubmissionResult& result : results) {
    if (result) continue;
    status_.mark_failed(fmt::format("Transaction task failed: {}", dbg(result.error())));
    co_return true;
  }
  co_return false;
}

}  // namespace ostrel_client::transaction
