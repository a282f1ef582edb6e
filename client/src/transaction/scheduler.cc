#include "ostrel_client/transaction/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel_client/transaction/executor.h"
#include "ostrel_client/transaction/pending_commands.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/tx/manager.h"

namespace ostrel_client::transaction {

namespace {

constexpr std::string_view log_target = "ostrel_client::transaction";

using sollan_common::debug::dbg;
using Clock = std::chrono::steady_clock;

// Ends a task when the scope that started it ends, however it ends.
struct AbortOnExit {
  sollan_common::async::JoinHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

boost::asio::awaitable<void> monitor_long_sync(sollan_common::types::FileSystemId id, std::string_view reason,
                                               Clock::time_point start, Clock::duration period) {
  for (;;) {
    co_await sollan_common::async::wait(sollan_common::async::sleep_for(period));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    OSTREL_LOG_INFO(log_target, "[{}] Long sync {} running for {} seconds with no recent request failures", id, reason,
                    seconds);
    OSTREL_LOG_WARN(log_target, "[{}] long sync {} is still running after {} seconds", id, reason, seconds);
  }
}

std::string describe(const SyncResult& result) {
  return result ? std::string("Ok(())") : fmt::format("Err({})", dbg(result.error()));
}

}  // namespace

// What the scheduler shares with its sync manager: the processors over the dependency list, and what a
// sync reports.
class SchedulerCore {
 public:
  SchedulerCore(std::vector<TransactionExecutor> executors, std::shared_ptr<std::atomic<std::uint64_t>> bytes_pushed,
                sollan_common::types::FileSystemId id, filesystem_status::FileSystemStatus status, cache::Cache cache,
                SyncTimings timings)
      : manager(std::move(executors)),
        bytes_pushed(std::move(bytes_pushed)),
        file_system_id(id),
        status(std::move(status)),
        cache(std::move(cache)),
        timings(timings) {}

  boost::asio::awaitable<SyncResult> sync_internal(std::optional<sollan_common::types::InodeIdV1> inode,
                                                   SyncScope scope, std::string_view reason,
                                                   std::optional<Clock::time_point> requested_at) {
    const Clock::time_point start = Clock::now();
    // Step by step: `AbortOnExit` is an aggregate whose member has a non-trivial destructor, and GCC 12
    // destroys such a member twice when the aggregate is initialised in a full-expression that awaits.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto report = monitor_long_sync(file_system_id, reason, start, timings.long_sync_report);
    AbortOnExit monitor{sollan_common::async::spawn(executor, std::move(report))};
    std::optional<KeyRelationship> filter;
    if (inode) filter = sollan_common::tx::strong(TransactionKey{*inode, std::nullopt});
    const bool data_only = scope == SyncScope::FileData;
    auto flushed = co_await manager.strategy().queue_and_wait_for_all_transactions(filter, data_only);
    if (!flushed) co_return std::unexpected(failure());

    const auto execute_time = Clock::now() - start;
    std::optional<Clock::duration> queue_time;
    if (requested_at) queue_time = Clock::now() - *requested_at;
    const double mib = static_cast<double>(bytes_pushed->exchange(0)) / 1048576.0;
    if (execute_time + queue_time.value_or(Clock::duration::zero()) <= std::chrono::milliseconds(100)) {
      if (*flushed > 0) {
        OSTREL_LOG_DEBUG(log_target,
                         "[{}] short sync {}: execute_time={}, queue_time={} for {} with data_only={} to flush {} "
                         "transactions, {} MiB pushed",
                         file_system_id, reason, dbg(execute_time), dbg(queue_time), dbg(inode), data_only, *flushed,
                         mib);
      }
    } else {
      OSTREL_LOG_WARN(log_target,
                      "[{}] long sync {}: execute_time={}, queue_time={} for {} with data_only={} to flush {} "
                      "transactions, {} MiB pushed",
                      file_system_id, reason, dbg(execute_time), dbg(queue_time), dbg(inode), data_only, *flushed,
                      mib);
    }
    // A commit that failed after the work was selected fails the sync too, even when the work it waited for
    // was committed.
    if (status.is_failed()) co_return std::unexpected(failure());
    co_return SyncResult{};
  }

  // Wakes the sync manager for a sync of everything: a checkin waits for a guard that a change queued since
  // the checkin's own sync carries.
  sollan_common::async::Notify awaited_change_queued;

  // The recorded failure; the processors may also have stopped on a broken invariant, with nothing recorded.
  err::FileError failure() const {
    if (auto recorded = status.failure()) return std::move(*recorded);
    return err::FileError::generic_failure("Transaction manager is shut down");
  }

  sollan_common::tx::TransactionManager<TransactionExecutor> manager;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_pushed;
  sollan_common::types::FileSystemId file_system_id;
  filesystem_status::FileSystemStatus status;
  cache::Cache cache;
  SyncTimings timings;
};

namespace {

// The sync manager: one sync at a time until the scheduler's last owner lets go, then one final sync of
// what is still pending. It holds the core, not the scheduler, so that it never keeps a dropped client
// alive.
boost::asio::awaitable<void> run_sync_manager(std::shared_ptr<SchedulerCore> core,
                                              sollan_common::async::mpsc::Receiver<SyncRequest> requests) {
  namespace async = sollan_common::async;
  for (;;) {
    auto next = co_await async::select(requests.recv(), async::sleep_for(core->timings.interval),
                                       async::operation(core->cache.notified_eviction_fsync()),
                                       core->awaited_change_queued.notified());
    if (next.index() == 0) {
      std::optional<SyncRequest> request = std::get<0>(std::move(next));
      if (!request) {
        (void)co_await core->sync_internal(std::nullopt, SyncScope::AllChanges, "final", std::nullopt);
        // The processors hold their executors, and with them the service and the caches: they end too.
        core->manager.stop();
        OSTREL_LOG_WARN(log_target, "[{}] sync manager channel closed", core->file_system_id);
        co_return;
      }
      SyncResult result =
          co_await core->sync_internal(request->inode, request->scope, "user-requested", request->requested_at);
      if (auto undelivered = std::move(request->reply).send(std::move(result)); !undelivered) {
        OSTREL_LOG_ERROR(log_target, "[{}] error sending sync response, may drop request: {}", core->file_system_id,
                         describe(undelivered.error()));
      }
    } else if (next.index() == 1) {
      (void)co_await core->sync_internal(std::nullopt, SyncScope::AllChanges, "interval", std::nullopt);
    } else if (next.index() == 2) {
      (void)co_await core->sync_internal(std::nullopt, SyncScope::AllChanges, "cache_full", std::nullopt);
    } else {
      (void)co_await core->sync_internal(std::nullopt, SyncScope::AllChanges, "checkin", std::nullopt);
    }
  }
}

}  // namespace

std::shared_ptr<TransactionScheduler> TransactionScheduler::create(
    const boost::asio::any_io_executor& executor, cache::Cache cache, service::client::OwnedOstrelServiceClient service,
    filesystem_status::FileSystemStatus status, std::size_t processors,
    sollan_common::types::FileSystemId file_system_id, SyncTimings timings) {
  auto bytes_pushed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<TransactionExecutor> executors;
  executors.reserve(processors);
  for (std::size_t i = 0; i < processors; ++i) executors.emplace_back(service, status, bytes_pushed, cache);
  auto core = std::make_shared<SchedulerCore>(std::move(executors), std::move(bytes_pushed), file_system_id,
                                              std::move(status), std::move(cache), timings);
  core->manager.start(executor);
  auto [sender, receiver] = sollan_common::async::mpsc::channel<SyncRequest>(128);
  auto sync_manager = sollan_common::async::spawn(executor, run_sync_manager(core, std::move(receiver)));
  return std::shared_ptr<TransactionScheduler>(
      new TransactionScheduler(std::move(core), std::move(sender), std::move(sync_manager)));
}

TransactionScheduler::TransactionScheduler(std::shared_ptr<SchedulerCore> core,
                                           sollan_common::async::mpsc::Sender<SyncRequest> sender,
                                           sollan_common::async::JoinHandle<void> sync_manager)
    : core_(std::move(core)), sync_sender_(std::move(sender)), sync_manager_(std::move(sync_manager)) {}

vfs::RequestNonce TransactionScheduler::queue_transaction(
    FileSystemTransaction transaction,
    std::optional<cache::file::FileDataCache::MetadataRef> data_ref) const {
  const vfs::RequestNonce nonce = transaction.nonce;
  const bool awaited = std::ranges::any_of(transaction.sync_guards, &delegation::DelegationGuard::awaited);
  PendingCommands work = PendingCommands::initialize(std::move(transaction), std::move(data_ref));
  if (core_->manager.is_shut_down()) {
    OSTREL_LOG_ERROR(log_target, "[{}] Transaction dropped: transaction manager is shut down", core_->file_system_id);
    return nonce;
  }
  const vfs::RequestNonce work_start = core_->manager.queue_transaction(
      std::move(work), [](const auto&, const PendingCommands& holder) { return holder.first_nonce(); });
  if (awaited) core_->awaited_change_queued.notify_one();
  return work_start;
}

boost::asio::awaitable<SyncResult> TransactionScheduler::sync(std::optional<sollan_common::types::InodeIdV1> inode,
                                                              SyncScope scope) const {
  const auto id = core_->file_system_id;
  OSTREL_LOG_TRACE(log_target, "[{}] request to sync {} with data_only={}", id, dbg(inode),
                   scope == SyncScope::FileData);
  // The request is named: `SyncRequest` is an aggregate with members that have non-trivial destructors,
  // which GCC 12 destroys twice when it is initialised in a full-expression that awaits.
  auto reply = sollan_common::async::oneshot::channel<SyncResult>();
  SyncRequest request{inode, scope, Clock::now(), std::move(reply.first)};
  auto sent = co_await sync_sender_.send(std::move(request));
  if (!sent) {
    OSTREL_LOG_ERROR(log_target, "[{}] error sending sync request: {}", id, "SendError { .. }");
    co_return std::unexpected(err::FileError::server_error("error sending sync request"));
  }
  auto answer = co_await sollan_common::async::wait(reply.second.recv());
  if (!answer) {
    OSTREL_LOG_ERROR(log_target, "[{}] error receiving sync response: {}", id, dbg(answer.error()));
    co_return std::unexpected(err::FileError::server_error("error receiving sync response"));
  }
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  OSTREL_LOG_TRACE(log_target, "[{}] sync request completed {}", id, dbg(inode));
  co_return SyncResult{};
}

}  // namespace ostrel_client::transaction
