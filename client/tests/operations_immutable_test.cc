// Immutable subtrees against the in-memory file server: the requests go straight through, and a subtree
// made immutable switches the client's reads to their leaderless form, for good.

#include <gtest/gtest.h>

#include <optional>

#include "operations_fs_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using err::FileError;
using ostrel_test_support::run;
using sollan_common::log::LogCapture;

// Request kinds of the two immutability calls, so each test can count how many of them reached the
// in-memory server.
constexpr RequestKind kSetImmutable = file_protocol::RequestOperation::kSetImmutable;
constexpr RequestKind kSetMutable = file_protocol::RequestOperation::kSetMutable;

// Every test starts from a directory "archive" as inode 10 under the root; `leaderless()` reads
// the value now held by the receiving half of the fixture's leaderless switch.
struct ImmutableWorld : FileSystemWorld {
  ImmutableWorld() { files.add_directory(1, "archive", 10); }
  bool leaderless() const { return leaderless_switch.second.borrow(); }
};

// The second call on inode 11 finds the switch already on: the leaderless channel keeps its single
// first-time message, and the immutability channel's flag reads false for inode 0xa and true for
// 0xb.
TEST(SetImmutable, TurnsLeaderlessReadsOnOnce) {
  ImmutableWorld world;
  LogCapture log;
  ASSERT_FALSE(world.leaderless());
  ASSERT_TRUE(run(world.fs.set_immutable(id(10))));
  EXPECT_TRUE(world.leaderless());
  EXPECT_TRUE(world.files.snapshot().immutable_subtrees().contains(10));
  EXPECT_EQ(world.requests(kSetImmutable), 1u);

  world.files.add_directory(1, "frozen", 11);
  ASSERT_TRUE(run(world.fs.set_immutable(id(11))));
  EXPECT_TRUE(world.leaderless());
  EXPECT_EQ(log.messages("ostrel_client::leaderless"),
            (std::vector<std::string>{"Leaderless enabled for first time"}));
  EXPECT_EQ(log.messages("ostrel_client::operations::immutable"),
            (std::vector<std::string>{"Immutability set for inode InodeId(0xa), leaderless enabled: false",
                                      "Immutability set for inode InodeId(0xb), leaderless enabled: true"}));
}

// Neither failure turns the switch on: an inode the server lacks gives NoSuchFile, and a subtree
// checked out by another actor gives DelegationConflict.
TEST(SetImmutable, AFailureLeavesLeaderlessReadsOff) {
  ImmutableWorld world;
  EXPECT_EQ(run(world.fs.set_immutable(id(404))), std::unexpected(FileError(FileError::Kind::NoSuchFile)));
  world.files.edit([](ostrel_test_support::DiskModel& model) {
    ASSERT_EQ(model.checkout(2, 10, false), file_protocol::Ok);  // another client's
  });
  EXPECT_EQ(run(world.fs.set_immutable(id(10))),
            std::unexpected(FileError(FileError::Kind::DelegationConflict)))
      << "a delegated subtree may still change";
  EXPECT_FALSE(world.leaderless());
}

// Making the subtree mutable again removes it from the server's immutable set but leaves the
// switch on.
TEST(SetMutable, LeavesLeaderlessReadsOn) {
  ImmutableWorld world;
  ASSERT_TRUE(run(world.fs.set_immutable(id(10))));
  ASSERT_TRUE(run(world.fs.set_mutable(id(10))));
  EXPECT_FALSE(world.files.snapshot().immutable_subtrees().contains(10));
  EXPECT_EQ(world.requests(kSetMutable), 1u);
  EXPECT_TRUE(world.leaderless());
}

}  // namespace
}  // namespace ostrel_client::operations
