// The pool of inode ids: ids handed out in order from the ranges the server reserves, a refill started
// once 249 ids or fewer are left or the first range runs out, and reservations that fail asked again after
// a pause while takers wait.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "operations_fs_fixture.h"
#include "ostrel_client/operations/inode_id.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using inode_id::InodeIdManager;
using inode_id::InodeRange;
using ostrel_test_support::run;
using sollan_common::types::InodeIdV1;

// The request kind of id reservations, counted to see when the pool asks for a refill.
constexpr RequestKind kReserveInodeIds = file_protocol::RequestOperation::kReserveInodeIds;

// Counts the pauses, without pausing.
struct Pauses {
  // Shared, so every sleep made by `sleep()` appends to the one vector the test reads.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> taken = std::make_shared<std::vector<std::chrono::milliseconds>>();
  // The returned sleep records the requested pause and finishes at once, so retries cost no real
  // time.
  service::network::Sleep sleep() const {
    return [taken = taken](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
      taken->push_back(pause);
      co_return;
    };
  }
};

// A range of two ids from 5 gives 5, then 6, then nothing, with `remaining` at zero.
TEST(InodeIds, ARangeHandsOutItsIdsInOrderUntilItIsUsedUp) {
  InodeRange range{InodeIdV1{5}, 2};
  EXPECT_EQ(range.take(), InodeIdV1{5});
  EXPECT_EQ(range.take(), InodeIdV1{6});
  EXPECT_EQ(range.take(), std::nullopt);
  EXPECT_EQ(range.remaining, 0u);
}

// Traced with ranges of 1000: after 750 takes, 250 are left and no refill starts; the 751st leaves
// 249 and starts the second reservation; the 1000th empties the first range and starts a third,
// though the second range is untouched.
TEST(InodeIds, ARefillStartsOnceAtMost249IdsAreLeft) {
  FileSystemWorld world;
  InodeIdManager ids(world.service());
  const InodeIdV1 first = run(ids.get_new_inode_id());
  EXPECT_EQ(world.requests(kReserveInodeIds), 1u) << "the first take waits for one reservation";
  // The n-th take returns `first + n - 1`, so ids come out consecutively.
  for (std::uint64_t taken = 2; taken <= 750; ++taken) {
    ASSERT_EQ(run(ids.get_new_inode_id()), InodeIdV1{first.value + taken - 1});
  }
  EXPECT_EQ(world.requests(kReserveInodeIds), 1u) << "250 ids are left";
  ASSERT_EQ(run(ids.get_new_inode_id()), InodeIdV1{first.value + 750});
  EXPECT_EQ(world.requests(kReserveInodeIds), 2u) << "249 ids are left";
  for (std::uint64_t taken = 752; taken <= 1000; ++taken) {
    ASSERT_EQ(run(ids.get_new_inode_id()), InodeIdV1{first.value + taken - 1}) << "the first range goes first";
  }
  EXPECT_EQ(world.requests(kReserveInodeIds), 3u) << "the first range is used up, though the second is full";
  const InodeIdV1 second = run(ids.get_new_inode_id());
  // The 1001st id lies outside the thousand ids of the first range.
  EXPECT_FALSE(second.value >= first.value && second.value < first.value + 1000);
  EXPECT_EQ(run(ids.get_new_inode_id()), InodeIdV1{second.value + 1});
  EXPECT_EQ(world.requests(kReserveInodeIds), 3u);
}

// Three PermissionDenied answers, then success: four requests, three pauses of 1000 ms, and three
// error lines in which the error shows as InsufficientPermissions.
TEST(InodeIds, AFailedReservationIsAskedAgainAfterASecond) {
  FileSystemWorld world;
  Pauses pauses;
  InodeIdManager ids(world.service(), pauses.sleep());
  world.files.fail_next(kReserveInodeIds, file_protocol::PermissionDenied, 3);
  sollan_common::log::LogCapture errors("error");
  const InodeIdV1 first = run(ids.get_new_inode_id());
  EXPECT_EQ(world.requests(kReserveInodeIds), 4u);
  EXPECT_EQ(*pauses.taken, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
  EXPECT_EQ(errors.messages("ostrel_client::operations::inode_id"),
            std::vector<std::string>(3, "Failed to reserve new inodes: InsufficientPermissions, retrying..."));
  EXPECT_EQ(run(ids.get_new_inode_id()), InodeIdV1{first.value + 1});
}

}  // namespace
}  // namespace ostrel_client::operations
