#pragma once
// The executor that each transaction processor runs for a batch of ready pending commands: it cuts their
// metadata transactions and the dirty data of their files into commit submissions small enough for one
// frame each, commits them concurrently, marks what was committed clean, and on a failed commit marks the
// file system FAILED and asks every processor to stop.
//
// An execution: cutting (snapshots taken, portions handed out, submissions spawned as limits are reached)
// -> waiting for every submission -> false (all committed and cleaned) | true (a submission failed; the
// status holds the reason). A portion's submission is spawned only after the next portion of the same file
// was asked for, so the file's flush is still running whenever the executor asks it for more.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostrel_client/cache/cache.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/transaction/pending_commands.h"
#include "sollan_common/tx/executor.h"

namespace ostrel_client::transaction {

// A submission starts anew once more than this many commands are pending.
inline constexpr std::uint64_t MAX_SUBMISSION_COMMANDS = 1999;
// A submission starts anew once its cost reaches this.
inline constexpr std::uint64_t MAX_SUBMISSION_COST = 1048576;
// One batch of a commit is one message of at most 255 items: its protobuf part and these attachments.
inline constexpr std::uint64_t MAX_BATCH_ATTACHMENTS = 254;
inline constexpr std::uint64_t MAX_WRITE_MESSAGE_SIZE = 1048576 + 1024;

class TransactionExecutor {
 public:
  using Transaction = PendingCommands;

  TransactionExecutor(service::client::OwnedOstrelServiceClient service, filesystem_status::FileSystemStatus status,
                      std::shared_ptr<std::atomic<std::uint64_t>> bytes_pushed, cache::Cache cache)
      : service_(std::move(service)),
        status_(std::move(status)),
        bytes_pushed_(std::move(bytes_pushed)),
        cache_(std::move(cache)) {}

  TransactionExecutor(TransactionExecutor&&) noexcept = default;
  TransactionExecutor& operator=(TransactionExecutor&&) noexcept = default;

  // True: a submission failed and every processor must stop.
  boost::asio::awaitable<bool> execute(std::vector<PendingCommands> batch, std::uint64_t batch_number) const;

 private:
  service::client::OwnedOstrelServiceClient service_;  // each submission commits through its own copy
  filesystem_status::FileSystemStatus status_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_pushed_;  // read and reset by the scheduler per sync
  cache::Cache cache_;
};

static_assert(sollan_common::tx::AsyncTransactionExecutor<TransactionExecutor>);

}  // namespace ostrel_client::transaction
