// The transaction scheduler with its sync manager and processors on a real runtime, against the in-memory
// file server: what a sync waits for, the interval sync, the checkin's narrowed sync, the answers after a
// failed commit, and the final sync when the last owner lets the scheduler go.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../transaction_fixture.h"
#include "ostrel_client/transaction/scheduler.h"
#include "ostrel_test_support/eventually.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::transaction {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ostrel_test_support::eventually;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;

// The scheduler tags its log lines for this file system with kPrefix, which holds kDisk as sixteen
// zero-padded hex digits; tests match whole messages with it.
constexpr sollan_common::types::FileSystemId kDisk{0x1234};
constexpr std::string_view kPrefix = "[dsk-0000000000001234] ";

struct SchedulerWorld : ExecutorWorld {
  // Both default timings are one hour, so no timed sync fires within a test: commits happen only
  // on an explicit sync or on the final sync when the scheduler is released.
  explicit SchedulerWorld(SyncTimings timings = {std::chrono::hours(1), std::chrono::hours(1)})
      : scheduler(TransactionScheduler::create(runtime.get_executor(), cache, service, status.first, 2, kDisk, timings)) {}

  // Runs the scheduler's sync to completion on the runtime and returns its result; with no inode
  // the sync has no target, and the scope defaults to all changes.
  SyncResult sync(std::optional<std::uint64_t> inode = std::nullopt, SyncScope scope = SyncScope::AllChanges) {
    std::optional<sollan_common::types::InodeIdV1> target;
    if (inode) target = id(*inode);
    return ostrel_test_support::run_on(runtime, scheduler->sync(target, scope));
  }
  // Builds a write of data at offset into the inode through the fixture and hands the transaction
  // and its file to the scheduler.
  void queue_write(std::uint64_t inode, std::uint64_t offset, std::span<const std::uint8_t> data, std::uint64_t n) {
    auto [transaction, file] = write_transaction(inode, offset, data, n);
    scheduler->queue_transaction(std::move(transaction), std::move(file));
  }

  // The scheduler's last owner lets go first; the runtime must outlive the final sync that follows.
  ~SchedulerWorld() {
    // If a test already released the scheduler, the reset does nothing and the closing line is
    // already in the capture; otherwise the wait keeps the runtime alive until the final sync has
    // ended.
    scheduler.reset();
    EXPECT_TRUE(eventually([&] { return ended.contains(std::string(kPrefix) + "sync manager channel closed"); }));
  }

  // Declared first so it is destroyed last, after the runtime, and still records the closing
  // warning of the final sync.
  LogCapture ended{"warn"};
  sollan_common::runtime::Runtime runtime{4};
  std::shared_ptr<TransactionScheduler> scheduler;
};

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The three writes cover bytes 0 to 100000, 100000 to 200000 and 200000 to 300000 of one pattern,
// so the sync must send all 300000 bytes as a single commit.
TEST(TransactionScheduler, ASyncReturnsOnceTheMergedWritesAreCommittedAndClean) {
  SchedulerWorld world;
  world.add_file(7);
  const Bytes data = pattern(1, 300000);
  world.queue_write(7, 0, std::span(data).first(100000), 1);
  world.queue_write(7, 100000, std::span(data).subspan(100000, 100000), 2);
  world.queue_write(7, 200000, std::span(data).subspan(200000), 3);
  EXPECT_EQ(world.files.log(TestFileServer::kCommit).size(), 0u) << "queueing sends nothing";

  const SyncResult synced = world.sync();
  ASSERT_TRUE(synced) << debug(synced.error());

  EXPECT_TRUE(world.files.file_data(7) == text(data));
  EXPECT_EQ(world.files.log(TestFileServer::kCommit).size(), 1u) << "merged into one flush";
  EXPECT_TRUE(world.data_clean(7));
  EXPECT_TRUE(world.inode_clean(7));
}

TEST(TransactionScheduler, ASyncWithNothingPendingReturnsAtOnceSilently) {
  SchedulerWorld world;
  LogCapture log("warn,ostrel_client::transaction=debug");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(world.sync());
  const auto took = std::chrono::steady_clock::now() - start;
  // Only lines from the transaction module's target are checked; the capture level makes its debug
  // lines visible.
  for (const auto& message : log.messages("ostrel_client::transaction")) {
    EXPECT_EQ(message.find("short sync"), std::string::npos) << message << ": nothing was flushed";
    // A loaded machine may take longer than a short sync's 100 ms, and a long sync is reported whatever it
    // flushed; within them the sync is silent.
    if (took <= 100ms) {
      EXPECT_EQ(message.find("long sync"), std::string::npos) << message;
    }
  }
}

TEST(TransactionScheduler, TheIntervalSyncCommitsWithoutARequest) {
  // A 20 ms interval lets the timed sync send the write with no sync call; the data is checked
  // only after the commit request arrived and the cache reports it clean.
  SchedulerWorld world(SyncTimings{20ms, std::chrono::hours(1)});
  world.add_file(7);
  const Bytes data = pattern(2, 5000);
  world.queue_write(7, 0, data, 1);
  ASSERT_TRUE(world.files.wait_for_requests(TestFileServer::kCommit, 1));
  EXPECT_TRUE(eventually([&] { return world.data_clean(7); }));
  EXPECT_TRUE(world.files.file_data(7) == text(data));
}

TEST(TransactionScheduler, ACheckinSyncWaitsOnlyForTheInodesOwnData) {
  SchedulerWorld world;
  world.add_file(7);
  world.add_file(8);
  const Bytes data = pattern(3, 1000);
  // An unrelated write, the file's write, then work on the file and another inode together: only the file's
  // own write is asked for.
  world.queue_write(8, 0, data, 1);
  world.queue_write(7, 0, data, 2);
  // One transaction changes attributes of both inode 7 and inode 9; it touches the file but is not
  // its own data, so the FileData sync leaves it queued.
  auto both = FileSystemTransaction::empty(nonce(3));
  both.add_attributes(world.record(7, 3, 1000), attributes_of(7, vfs::InodeType::File, 1000));
  vfs::InodeAttributes private_mode = attributes_of(9);
  private_mode.mode = 0600;
  both.add_attributes(world.record(9, 3, 0), private_mode);
  // Inode 9 exists on the server with mode 0644 until a commit carries the 0600 change built
  // above.
  world.add_file(9);
  world.scheduler->queue_transaction(std::move(both), std::nullopt);
  // A FileData sync of inode 7 must commit only the write queued for 7, while the write to 8 and
  // the shared transaction stay queued until the full sync below.
  EXPECT_TRUE(world.sync(7, SyncScope::FileData));

  const auto commits = world.files.log(TestFileServer::kCommit);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(world.files.file_data(7) == text(data));
  EXPECT_EQ(world.files.file_data(8), "") << "other files' work was not asked for";
  EXPECT_EQ(world.files.attributes(9)->mode() & 0777, 0644u) << "nor work of the file and another inode";
  EXPECT_TRUE(world.sync());
  EXPECT_TRUE(world.files.file_data(8) == text(data));
  EXPECT_EQ(world.files.attributes(9)->mode() & 0777, 0600u);
}

TEST(TransactionScheduler, AfterAFailedCommitSyncsAnswerWithTheFailureAndWorkIsDropped) {
  SchedulerWorld world;
  world.add_file(7);
  // The server refuses the next commit with PermissionDenied, which leaves the scheduler failed
  // for the rest of the test.
  world.files.fail_next(TestFileServer::kCommit, file_protocol::PermissionDenied);
  world.queue_write(7, 0, pattern(4, 100), 1);

  // Each sync's wait is bounded: one that never answers fails here instead of holding the run.
  ostrel_test_support::GuardedTask failing(world.runtime, world.scheduler->sync(std::nullopt, SyncScope::AllChanges));
  ASSERT_EQ(failing.wait_for(10s), std::future_status::ready) << "the sync of the failed commit never answered";
  const SyncResult first = failing.get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(debug(first.error()).starts_with("GenericFailure(\"Filesystem is FAILED: Transaction task failed: "))
      << debug(first.error());

  LogCapture log("error");
  // Once failed, a newly queued write is dropped at once with an error line instead of being
  // queued.
  world.queue_write(7, 100, pattern(5, 100), 2);
  EXPECT_TRUE(log.contains(std::string(kPrefix) + "Transaction dropped: transaction manager is shut down"));
  ostrel_test_support::GuardedTask waiting(world.runtime, world.scheduler->sync(std::nullopt, SyncScope::AllChanges));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "later syncs do not hang";
  const SyncResult later = waiting.get();
  ASSERT_FALSE(later);
  // A later sync answers with the same error as the first, and the dropped write never reached the
  // server.
  EXPECT_EQ(later.error(), first.error());
  EXPECT_EQ(world.files.log(TestFileServer::kCommit).size(), 1u);
}

TEST(TransactionScheduler, DroppingTheLastOwnerRunsOneFinalSyncAndEndsTheManager) {
  SchedulerWorld world;
  world.add_file(7);
  const Bytes data = pattern(6, 4000);
  world.queue_write(7, 0, data, 1);
  // Releasing the only owner must trigger one last sync that commits the queued write before the
  // sync manager logs that its channel closed.
  world.scheduler.reset();

  ASSERT_TRUE(eventually([&] { return world.ended.contains(std::string(kPrefix) + "sync manager channel closed"); }));
  EXPECT_TRUE(world.files.file_data(7) == text(data)) << "the pending write was committed on the way out";
  EXPECT_TRUE(world.data_clean(7));
}

}  // namespace
}  // namespace ostrel_client::transaction
