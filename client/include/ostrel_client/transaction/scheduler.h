#pragma once
// Where every change goes after its operation recorded it in the caches: queued as pending work in the
// dependency list, it waits until a sync asks for it. One sync manager task per scheduler makes the syncs,
// one at a time: on request, one interval after its previous pass, when a cache is full of entries it may
// not evict, and when a change is queued with a delegation guard that a checkin waits for; each has the
// processors commit the selected work and waits for it.
//
// Scheduler states: running -> failed (a commit failed: the processors stopped, queued work is dropped,
// every sync answers with the recorded failure) ; either -> dropped (the last owner let go: the sync
// manager runs one final sync of what is pending, then ends, and the processors end with it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostrel_client/cache/cache.h"
#include "ostrel_client/err.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/service/client/service.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "sollan_common/async/channel.h"
#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/spawn.h"
#include "sollan_common/types.h"

namespace ostrel_client::transaction {

// The sync manager's clocks, a seam for tests.
struct SyncTimings {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);  // after the previous pass
  std::chrono::steady_clock::duration long_sync_report = std::chrono::seconds(60);
};

using SyncResult = std::expected<void, err::FileError>;

// What a sync commits of the selected work.
enum class SyncScope {
  AllChanges,  // every pending change
  FileData,    // only per-file work
};

struct SyncRequest {
  std::optional<sollan_common::types::InodeIdV1> inode;  // only work that holds this inode exclusively
  SyncScope scope = SyncScope::AllChanges;
  std::chrono::steady_clock::time_point requested_at;
  sollan_common::async::oneshot::Sender<SyncResult> reply;
};

class SchedulerCore;

class TransactionScheduler {
 public:
  // Starts `processors` processors and the sync manager on `executor`.
  static std::shared_ptr<TransactionScheduler> create(const boost::asio::any_io_executor& executor, cache::Cache cache,
                                                      service::client::OwnedOstrelServiceClient service,
                                                      filesystem_status::FileSystemStatus status,
                                                      std::size_t processors,
                                                      sollan_common::types::FileSystemId file_system_id,
                                                      SyncTimings timings = {});
  TransactionScheduler(const TransactionScheduler&) = delete;
  TransactionScheduler& operator=(const TransactionScheduler&) = delete;

  // Files the change; nothing is sent until a sync asks for it, and a sync is asked for at once when a
  // checkin waits for one of the change's guards. After a failed commit the change is dropped (its cache
  // entries stay dirty) with an error line. Never waits. Gives the nonce of the first change of the pending
  // work that holds the change now: its own, unless it merged into per-file work.
  vfs::RequestNonce queue_transaction(FileSystemTransaction transaction,
                                      std::optional<cache::file::FileDataCache::MetadataRef> data_ref) const;

  // Completes once the selected pending work is committed; fails with the recorded failure once a commit
  // has failed.
  boost::asio::awaitable<SyncResult> sync(std::optional<sollan_common::types::InodeIdV1> inode, SyncScope scope) const;

 private:
  TransactionScheduler(std::shared_ptr<SchedulerCore> core, sollan_common::async::mpsc::Sender<SyncRequest> sender,
                       sollan_common::async::JoinHandle<void> sync_manager);

  std::shared_ptr<SchedulerCore> core_;  // shared with the sync manager, which outlives this object briefly
  sollan_common::async::mpsc::Sender<SyncRequest> sync_sender_;  // the only sender: dropping it ends the manager
  sollan_common::async::JoinHandle<void> sync_manager_;  // detached on drop, so the final sync still runs
};

}  // namespace ostrel_client::transaction
