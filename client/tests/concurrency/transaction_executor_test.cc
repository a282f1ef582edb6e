// The transaction executor while its submissions commit concurrently on the runtime: the delegation
// guards of merged per-file work stay out until its last submission is committed, and flushes cut into
// many submissions end only once the executor has read them to the end, however fast commits come back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../transaction_fixture.h"
#include "ostrel_test_support/eventually.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::transaction {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ostrel_test_support::eventually;

TEST(TransactionExecutorGuards, MergedWorkKeepsItsGuardsUntilItsLastSubmissionIsCommitted) {
  ExecutorWorld world;
  world.add_file(7);
  GuardWorld guards;
  const Bytes data = pattern(1, 3 * MiB);
  PendingCommands work = world.write(7, 0, std::span(data).first(MiB), 3, guards.guard());
  ASSERT_TRUE(work.try_combine(world.write(7, MiB, std::span(data).subspan(MiB), 4, guards.guard())));
  std::vector<PendingCommands> batch;
  batch.push_back(std::move(work));

  world.files.hold(TestFileServer::kCommit);
  // One worker: the submissions reach the server in the order they were spawned, the metadata's first.
  sollan_common::runtime::Runtime runtime(1);
  const TransactionExecutor executor = world.executor();
  auto done = ostrel_test_support::spawn_on(runtime, executor.execute(std::move(batch), 1));
  ASSERT_TRUE(world.files.wait_for_held(TestFileServer::kCommit, 1));
  auto checkin = guards.start_checkin();

  EXPECT_EQ(world.files.release(TestFileServer::kCommit), 1u);
  ASSERT_TRUE(world.files.wait_for_requests(TestFileServer::kCommit, 1));
  ASSERT_EQ(world.files.log(TestFileServer::kCommit)[0].operation.commands(0).set_attributes_size(), 1)
      << "the first submission carries the attribute record";
  ASSERT_TRUE(eventually([&] { return world.inode_clean(7); })) << "the first submission was cleaned";
  ASSERT_TRUE(world.files.wait_for_held(TestFileServer::kCommit, 1));
  guards.drain();
  EXPECT_FALSE(checkin->done) << "data of the guarded work is still on its way";

  world.files.open(TestFileServer::kCommit);
  EXPECT_FALSE(done.get());
  guards.drain();
  EXPECT_EQ(checkin->value, true);
  EXPECT_TRUE(world.files.file_data(7) == std::string(data.begin(), data.end()));
  EXPECT_TRUE(world.data_clean(7));
}

TEST(TransactionExecutorFlushes, FlushesEndOnlyOnceReadToTheEndWhileCommitsRace) {
  ExecutorWorld world;
  constexpr std::uint64_t kFiles = 4;
  constexpr std::uint64_t kRounds = 3;
  for (std::uint64_t file = 0; file < kFiles; ++file) world.add_file(10 + file);
  sollan_common::runtime::Runtime runtime(4);
  const TransactionExecutor executor = world.executor();
  std::vector<std::string> expected(kFiles);
  std::uint64_t n = 0;

  for (std::uint64_t round = 0; round < kRounds; ++round) {
    std::vector<PendingCommands> batch;
    for (std::uint64_t file = 0; file < kFiles; ++file) {
      // Lengths that end a portion at, just before and just after a submission's cut.
      const std::uint64_t length = 2 * MiB + (file + round) * 40000;
      const Bytes bytes = pattern(++n, length);
      batch.push_back(world.write(10 + file, 0, bytes, n));
      expected[file].assign(bytes.begin(), bytes.end());
    }
    EXPECT_FALSE(ostrel_test_support::run_on(runtime, executor.execute(std::move(batch), round + 1)));
    for (std::uint64_t file = 0; file < kFiles; ++file) {
      EXPECT_TRUE(world.data_clean(10 + file)) << "round " << round << ", file " << file;
      EXPECT_TRUE(world.files.file_data(10 + file) == expected[file]) << "round " << round << ", file " << file;
    }
  }
  EXPECT_FALSE(world.status.first.is_failed());
}

}  // namespace
}  // namespace ostrel_client::transaction
