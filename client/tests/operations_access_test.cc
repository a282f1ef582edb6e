// Permission and delegation checks: the mode check with full 32-bit caller ids and every requested bit
// required, the walk up an inode's back-pointers to the delegation that covers it, the check that combines
// both on a snapshot, and `check_access`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations_fs_fixture.h"
#include "ostrel_client/operations/access.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using access::evaluate_permissions_without_delegations;
using ostrel_test_support::run;
using sollan_common::debug::debug;
using sollan_common::log::LogCapture;
using sollan_common::types::UnixUserV1;

// Log target of the access checks; `LogCapture` filters by it, so these tests see only lines
// written under this target.
constexpr std::string_view kTarget = "ostrel_client::operations::access";
using Kind = err::FileError::Kind;

// Starts from `attributes_of(5)` and overrides just the mode and the 16-bit owner ids, which is
// why refusals log `InodeId(0x5)`.
vfs::InodeAttributes file_with(std::uint16_t mode, std::uint16_t uid, std::uint16_t gid) {
  vfs::InodeAttributes attributes = attributes_of(5);
  attributes.mode = mode;
  attributes.uid = uid;
  attributes.gid = gid;
  return attributes;
}

// Masks use 4 for read, 2 for write and 1 for execute, as the row names show; each row expects
// success, or the error kind the check must return.
TEST(ModeCheck, Table) {
  struct Case {
    std::string name;
    std::uint32_t mask;
    std::uint16_t mode;
    std::uint16_t uid;
    std::uint16_t gid;
    // `std::nullopt` means no caller: the bits are then not checked, but the mask is still
    // validated.
    std::optional<UnixUserV1> caller;
    std::optional<Kind> refused;
  };
  const UnixUserV1 user{1000, 100};
  const UnixUserV1 root{0, 0};
  // Every requested bit is needed: mask 6 against 0644 gives other only 4, so write is missing.
  // The 32-bit rows differ from the file's ids only by 65536: 66536 is 1000 + 65536, 65636 is 100
  // + 65536, and 65536 is 0 + 65536. Each is refused, so the ids are compared in full. A mask
  // above 7 or above 16 bits is `InvalidArguments` even for root or with no caller, so validation
  // comes before every other rule.
  const std::vector<Case> cases = {
      {"read by other", 4, 0644, 0, 0, user, std::nullopt},
      {"read and write by other: write is missing", 6, 0644, 0, 0, user, Kind::InsufficientPermissions},
      {"read, write and search by the owner", 7, 0700, 1000, 0, user, std::nullopt},
      {"read and search by the owner", 5, 0500, 1000, 0, user, std::nullopt},
      {"write and search by the owner: write is missing", 3, 0500, 1000, 0, user,
       Kind::InsufficientPermissions},
      {"write on a read-only file", 2, 0444, 0, 0, user, Kind::InsufficientPermissions},
      {"the owner gets the owner's bits, not the group's", 4, 0070, 1000, 100, user,
       Kind::InsufficientPermissions},
      {"the group gets the group's bits, not other's", 4, 0604, 0, 100, user, Kind::InsufficientPermissions},
      {"read by the group", 4, 0640, 0, 100, user, std::nullopt},
      {"root executes nothing without an execute bit", 1, 0644, 0, 0, root, Kind::InsufficientPermissions},
      {"root executes with any execute bit", 1, 0100, 5, 5, root, std::nullopt},
      {"root reads and writes anything", 6, 0000, 5, 5, root, std::nullopt},
      {"root with gid 0 alone is not root", 4, 0000, 5, 5, UnixUserV1{1000, 0},
       Kind::InsufficientPermissions},
      {"uid 65536 is not root", 4, 0000, 5, 5, UnixUserV1{65536, 100}, Kind::InsufficientPermissions},
      {"uid 66536 does not own uid 1000's files", 4, 0600, 1000, 7, UnixUserV1{66536, 100},
       Kind::InsufficientPermissions},
      {"gid 65636 is not in gid 100's group", 4, 0060, 5, 100, UnixUserV1{1000, 65636},
       Kind::InsufficientPermissions},
      {"a mask of 0 asks nothing", 0, 0000, 5, 5, user, std::nullopt},
      {"without a caller nothing is checked", 7, 0000, 5, 5, std::nullopt, std::nullopt},
      {"a mask above read, write and execute", 8, 0777, 1000, 100, user, Kind::InvalidArguments},
      {"a mask above read, write and execute, for root", 8, 0777, 0, 0, root, Kind::InvalidArguments},
      {"a mask above 16 bits", 65536 | 4, 0777, 0, 0, user, Kind::InvalidArguments},
      {"a bad mask without a caller", 16, 0777, 0, 0, std::nullopt, Kind::InvalidArguments},
  };
  // `SCOPED_TRACE` puts the row's name on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = evaluate_permissions_without_delegations(c.mask, file_with(c.mode, c.uid, c.gid), c.caller);
    if (c.refused) {
      EXPECT_FALSE(result);
      // `error()` is read only when the result holds one.
      if (!result) {
        EXPECT_EQ(result.error(), *c.refused);
      }
    } else {
      // gtest builds the streamed message only on failure, so `error()` is called only when the
      // result is an error.
      EXPECT_TRUE(result) << debug(result.error());
    }
  }
}

TEST(ModeCheck, ARefusalLogsOneWarnLineWithTheFullIds) {
  LogCapture log;
  // Mask 2 (write) on 0444: caller 66536 is neither owner 7 nor in group 8, and other's bit 4 has
  // no write.
  auto refused = evaluate_permissions_without_delegations(2, file_with(0444, 7, 8), UnixUserV1{66536, 100});
  ASSERT_FALSE(refused);
  // The refusal is one Warn line: the caller's ids are logged in full, and the mode and mask in
  // octal.
  EXPECT_EQ(log.lines(), (std::vector<LogCapture::Line>{
                             {sollan_common::log::Level::Warn, std::string(kTarget),
                              "Permission denied: inode=InodeId(0x5), uid=66536, gid=100, file_mode=0o444, "
                              "file_uid=7, file_gid=8, mask=0o2"}}));
}

// The tree of these tests: 1 -> 10 "a" -> 11 "b" -> 12 "f", all cached; the server is asked nothing.
struct PathWorld : FileSystemWorld {
  // `b_owner` sets the owner mode of directory 11, and `file_owner` the uid of file 12. File 12
  // reaches 11 through one back-pointer named "f".
  explicit PathWorld(vfs::OwnerMode b_owner = vfs::OwnerMode::Normal, std::uint16_t file_owner = 0) {
    cached(directory_attributes(10, 1, "a"));
    vfs::InodeAttributes b = directory_attributes(11, 10, "b");
    b.owner_mode = b_owner;
    cached(b);
    vfs::InodeAttributes file = attributes_of(12);
    file.uid = file_owner;
    file.backpointers.push_back(vfs::InodeBackpointer{name("f"), id(11)});
    target = cached(file);
  }

  // Walks from the target, file 12, with `Allow` unless a test asks for `Block`.
  Result<delegation::DelegationCheckResult> check(NewDelegations blocking = NewDelegations::Allow) const {
    return fs.check_for_delegation_on_inode_path(*target, blocking);
  }
  // Delegated to `inode`, or what the check answered instead.
  static std::string answer(std::expected<delegation::DelegationCheckResult, err::FileError> result) {
    if (!result) return debug(result.error());
    // `into_variant` consumes the result, hence the move.
    auto variant = std::move(*result).into_variant();
    if (auto* guard = std::get_if<delegation::DelegationGuard>(&variant)) return debug(guard->inode_id());
    if (std::holds_alternative<delegation::DelegationBlockGuard>(variant)) return "Blocked";
    return "NoDelegation";
  }

  // Set by the constructor, and dereferenced by `check`.
  std::optional<cache::InodeRef> target;
};

// A delegation on 10 is found from 12 through 11, so the answer is `InodeId(0xa)`. The empty
// server log shows every step came from the cache.
TEST(DelegationPathCheck, FindsTheNearestDelegatedAncestorAndCachesThePath) {
  PathWorld world;
  world.delegations->note_active_delegation_from_server(id(10));
  EXPECT_EQ(PathWorld::answer(run(world.check())), "InodeId(0xa)");
  EXPECT_TRUE(world.files.log().empty());
  // The inodes passed on the way are now known to be covered.
  auto covered = world.delegations->try_get_delegation_guard(id(11));
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->inode_id(), id(10));
  auto target = world.delegations->try_get_delegation_guard(id(12));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->inode_id(), id(10));
}

// With 1 and 11 both delegated, the answer is the root, 0x1, not 11, the nearer ancestor: the root
// is checked at once.
TEST(DelegationPathCheck, ADelegationOfTheRootOrOfTheTargetItselfAnswersAtOnce) {
  {
    PathWorld world;
    world.delegations->note_active_delegation_from_server(id(12));
    EXPECT_EQ(PathWorld::answer(run(world.check())), "InodeId(0xc)");
  }
  {
    PathWorld world;
    world.delegations->note_active_delegation_from_server(id(1));
    world.delegations->note_active_delegation_from_server(id(11));
    EXPECT_EQ(PathWorld::answer(run(world.check())), "InodeId(0x1)");
  }
}

// 11 is server-owned, so the walk stops there and never reaches the delegation on 10. A write
// check that needs a delegation then gets `ReadOnly`.
TEST(DelegationPathCheck, AServerOwnedAncestorEndsTheWalk) {
  PathWorld world(vfs::OwnerMode::Server);
  world.delegations->note_active_delegation_from_server(id(10));
  LogCapture log;
  EXPECT_EQ(PathWorld::answer(run(world.check())), "NoDelegation");
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{"Stopping delegation traversal at server-owned inode InodeId(0xb)"});
  auto write = run(world.fs.evaluate_permissions_on_snapshot(*world.target, access::MASK_WRITE, std::nullopt,
                                                             DelegationCheck::Make));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), Kind::ReadOnly);
}

// An inode with no back-pointers cannot be walked up, so the check returns `StaleFileHandle`
// rather than "NoDelegation".
TEST(DelegationPathCheck, AnOrphanedTargetIsAStaleHandle) {
  FileSystemWorld world;
  const cache::InodeRef orphan = world.cached(attributes_of(12));
  LogCapture log;
  auto result = run(world.fs.check_for_delegation_on_inode_path(orphan, NewDelegations::Allow));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Kind::StaleFileHandle);
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{"Orphaned inode InodeId(0xc) has no backpointers"});
}

// A hard-linked file: the first link's path is given up (an ancestor the server does not know, one with
// two parents, one without any), the second leads to a delegation.
TEST(DelegationPathCheck, GivesUpABadPathAndGoesOnWithTheNextLink) {
  // 20 has two parents, 1 and 10, and 21 has none. The second link of every test file points at
  // 11, which is delegated.
  PathWorld world;
  world.delegations->note_active_delegation_from_server(id(11));
  vfs::InodeAttributes two_parents = directory_attributes(20, 1, "x");
  two_parents.backpointers.push_back(vfs::InodeBackpointer{name("y"), id(10)});
  world.cached(two_parents);
  vfs::InodeAttributes orphan = directory_attributes(21, 1, "z");
  orphan.backpointers.clear();
  world.cached(orphan);

  struct Case {
    std::uint64_t first_parent;
    std::string warning;
  };
  // Hex ids in the warnings: 0x4d is 77, 0x14 is 20, 0x15 is 21. 0x1f is 31, the second file,
  // since `file` starts at 30 and goes up by one each row.
  const std::vector<Case> cases = {
      {77, "Failed to get attributes for inode InodeId(0x4d): NoSuchFile"},
      {20, "Ancestor InodeId(0x14) of inode InodeId(0x1f) has 2 backpointers, giving up this path"},
      {21, "Orphaned inode InodeId(0x15) has no backpointers"},
  };
  std::uint64_t file = 30;
  for (const Case& c : cases) {
    vfs::InodeAttributes linked = attributes_of(file);
    // `nlink` matches the two back-pointers set below.
    linked.nlink = 2;
    linked.backpointers = {vfs::InodeBackpointer{name("first"), id(c.first_parent)},
                           vfs::InodeBackpointer{name("second"), id(11)}};
    const cache::InodeRef target = world.cached(linked);
    LogCapture log("warn");
    EXPECT_EQ(
        PathWorld::answer(run(world.fs.check_for_delegation_on_inode_path(target, NewDelegations::Allow))),
        "InodeId(0xb)")
        << c.warning;
    // Exactly one warning: the bad first link is logged once, and the good second link adds none.
    EXPECT_EQ(log.messages(kTarget), std::vector<std::string>{c.warning});
    ++file;
  }
}

// File 200 (0xc8) counts its ancestors upward: 144 is the first, 105 the fortieth (144 - 105 + 1),
// and 100 the forty-fifth.
TEST(DelegationPathCheck, AChainDeeperThanFortyIsGivenUp) {
  FileSystemWorld world;
  // 1 -> 100 -> 101 -> ... -> 144 -> file 200: the file's parent is 45 directories below the root.
  world.delegations->note_active_delegation_from_server(id(100));
  std::uint64_t parent = 1;
  // Each directory's parent is the one made before it, starting from the root 1.
  for (std::uint64_t directory = 100; directory <= 144; ++directory) {
    world.cached(directory_attributes(directory, parent, "d"));
    parent = directory;
  }
  vfs::InodeAttributes file = attributes_of(200);
  file.backpointers.push_back(vfs::InodeBackpointer{name("f"), id(144)});
  const cache::InodeRef target = world.cached(file);

  LogCapture log("warn");
  // The only delegation, on 100, lies beyond forty ancestors, so the walk gives up.
  EXPECT_EQ(
      PathWorld::answer(run(world.fs.check_for_delegation_on_inode_path(target, NewDelegations::Allow))),
      "NoDelegation");
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{
                "Max path depth (40) exceeded while checking delegations for inode InodeId(0xc8)"});

  // Forty ancestors are asked: a delegation on the fortieth still counts.
  world.delegations->note_active_delegation_from_server(id(105));
  // 105 is the fortieth ancestor, so its delegation (0x69) is within the limit.
  EXPECT_EQ(
      PathWorld::answer(run(world.fs.check_for_delegation_on_inode_path(target, NewDelegations::Allow))),
      "InodeId(0x69)");
}

// `Block` with nothing delegated on the path returns a block guard, "Blocked", instead of
// "NoDelegation".
TEST(DelegationPathCheck, BlockingCoversTheAncestorsBelowTheRoot) {
  {
    PathWorld world;
    EXPECT_EQ(PathWorld::answer(run(world.check(NewDelegations::Block))), "Blocked");
  }
  // The visited set holds 10 and 11: a checkout under way on either makes the caller try again.
  for (std::uint64_t pending : {10, 11}) {
    SCOPED_TRACE("a checkout under way on " + std::to_string(pending));
    PathWorld world;
    // A pending delegation stands for a checkout under way on that inode.
    EXPECT_TRUE(run(world.delegations->create_pending_delegation(id(pending))));
    auto result = run(world.check(NewDelegations::Block));
    EXPECT_FALSE(result);
    if (!result) {
      // A checkout under way on 10 or 11 makes the check fail with `ReadInconsistencyTryAgain`, so
      // the caller tries again.
      EXPECT_EQ(result.error(), Kind::ReadInconsistencyTryAgain);
    }
  }
  {
    // Neither the target nor the root is in the set.
    PathWorld world;
    // Pending delegations on 12 and 1 do not stop the block, as neither is in the visited set.
    EXPECT_TRUE(run(world.delegations->create_pending_delegation(id(12))));
    EXPECT_TRUE(run(world.delegations->create_pending_delegation(id(1))));
    EXPECT_EQ(PathWorld::answer(run(world.check(NewDelegations::Block))), "Blocked");
  }
  {
    FileSystemWorld world;
    // The root, inode 1, is already cached by the fixture.
    auto root = world.cache.get_inode_ref(id(1));
    ASSERT_TRUE(root);
    EXPECT_EQ(
        PathWorld::answer(run(world.fs.check_for_delegation_on_inode_path(*root, NewDelegations::Block))),
        "Blocked");
    // On the root itself, only `Block` yields "Blocked"; `Allow` finds nothing.
    EXPECT_EQ(
        PathWorld::answer(run(world.fs.check_for_delegation_on_inode_path(*root, NewDelegations::Allow))),
        "NoDelegation");
  }
}

// Even the owner gets `ReadOnly` for a write when no delegation covers the file: the delegation is
// checked before the mode bits.
TEST(SnapshotCheck, AWriteNeedsADelegationAndThenTheModeBits) {
  PathWorld world(vfs::OwnerMode::Normal, 1000);  // the file: mode 0644, owned by uid 1000
  const UnixUserV1 owner{1000, 100};
  const UnixUserV1 other{2000, 200};

  auto without = run(world.fs.evaluate_permissions_on_snapshot(*world.target, access::MASK_WRITE, owner,
                                                               DelegationCheck::Make));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), Kind::ReadOnly);

  world.delegations->note_active_delegation_from_server(id(10));
  auto granted = run(world.fs.evaluate_permissions_on_snapshot(*world.target, access::MASK_WRITE, owner,
                                                               DelegationCheck::Make));
  ASSERT_TRUE(granted) << debug(granted.error());
  // Success holds an optional guard; for a write under a delegation it is present, and it names
  // 10.
  ASSERT_TRUE(*granted);
  EXPECT_EQ((*granted)->inode_id(), id(10));
  // The guard would otherwise live in `granted` until the test ends. Resetting it lets the checkin
  // at the end find every guard back.
  granted->reset();

  auto refused = run(world.fs.evaluate_permissions_on_snapshot(*world.target, access::MASK_WRITE, other,
                                                               DelegationCheck::Make));
  ASSERT_FALSE(refused);
  // A refusal by the mode bits keeps no guard either; the checkin below shows this.
  EXPECT_EQ(refused.error(), Kind::InsufficientPermissions);
  // Every guard is back: the checkin of the delegation goes ahead without waiting.
  const auto started = world.delegations->start_checkin(id(10));
  ASSERT_TRUE(started);
  EXPECT_TRUE(run(world.delegations->prepare_for_server_checkin(id(10), started->generation())));
}

TEST(SnapshotCheck, ReadsAndSkippedChecksTakeNoGuard) {
  PathWorld world;
  world.delegations->note_active_delegation_from_server(id(10));
  struct Case {
    std::uint32_t mask;
    DelegationCheck delegation_check;
  };
  // Read with `Make`, read and write with `Skip`, and mask 0 each succeed without taking a guard.
  for (const Case& c :
       {Case{4, DelegationCheck::Make}, Case{6, DelegationCheck::Skip}, Case{0, DelegationCheck::Make}}) {
    SCOPED_TRACE("mask " + std::to_string(c.mask));
    auto result = run(
        world.fs.evaluate_permissions_on_snapshot(*world.target, c.mask, std::nullopt, c.delegation_check));
    EXPECT_TRUE(result);
    if (result) {
      EXPECT_FALSE(*result);
    }
  }
  // 8 | write is `InvalidArguments`, even though a delegation covers the file.
  auto bad_mask = run(world.fs.evaluate_permissions_on_snapshot(*world.target, 8 | access::MASK_WRITE,
                                                                std::nullopt, DelegationCheck::Make));
  ASSERT_FALSE(bad_mask);
  EXPECT_EQ(bad_mask.error(), Kind::InvalidArguments);
}

TEST(CheckAccess, AnswersByTheModeBitsOfTheLoadedInode) {
  FileSystemWorld world;
  world.files.add_file(1, "f", 10, "data");  // mode 0644, owned by root
  const UnixUserV1 user{1000, 100};
  struct Case {
    std::uint32_t mask;
    std::optional<UnixUserV1> caller;
    std::optional<Kind> refused;
  };
  const std::vector<Case> cases = {
      {4, user, std::nullopt},
      {2, user, Kind::InsufficientPermissions},
      {2, UnixUserV1{0, 0}, std::nullopt},  // no delegation covers the file: the mode bits alone answer
      {6, user, Kind::InsufficientPermissions},
      {7, std::nullopt, std::nullopt},
      {65536, user, Kind::InvalidArguments},
  };
  for (const Case& c : cases) {
    // The row's index comes from the distance between its address and the vector's data.
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)) + ", mask " + std::to_string(c.mask));
    auto result = run(world.fs.check_access(id(10), c.mask, c.caller));
    if (c.refused) {
      EXPECT_FALSE(result);
      if (!result) {
        EXPECT_EQ(result.error(), *c.refused);
      }
    } else {
      EXPECT_TRUE(result) << debug(result.error());
    }
  }
  // Six rows cost one attribute request, so the loaded inode is reused.
  EXPECT_EQ(world.requests(kGetAttributes), 1u);

  // An inode the server does not know gives `NoSuchFile`.
  auto missing = run(world.fs.check_access(id(77), 4, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Kind::NoSuchFile);
}

}  // namespace
}  // namespace ostrel_client::operations
