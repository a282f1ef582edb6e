// Attribute changes: who may change the mode, owner, group, times and size of an inode, what each change
// does to the cached attributes and file data, and that the server holds the result after a sync.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "operations_data_fixture.h"
#include "ostrel_client/operations/file_range.h"
#include "ostrel_client/operations/setattr.h"

namespace ostrel_client::operations {
namespace {

using namespace testing;
using Kind = err::FileError::Kind;
using ostrel_test_support::run;
using setattr::AttributeChange;
using setattr::SetTime;
using sollan_common::types::UnixUserV1;

// Checks who setattr lets change an inode's mode, owner, group, times and size, and what each
// accepted change leaves in the cache and on the server. The table test builds a fresh DataWorld
// per row, with the server file owned by uid 1000 and gid 100, so the users below differ from the
// owner in uid, gid or both. A refused row must leave the cached attributes exactly as they were.
// An accepted row must show in the returned attributes, in the cache and, after a sync, on the
// server. Later tests take times, ctime, growth, shrinking and the narrowing of caller numbers one
// at a time.
constexpr UnixUserV1 kOwner{1000, 100};  // owns the file, in its group
// Shares the owner's uid but not the file's gid 100, so it counts as owner without membership of
// the file's group.
constexpr UnixUserV1 kOwnerElsewhere{1000, 300};
// In the file's group but not its owner.
constexpr UnixUserV1 kGroupMember{2000, 100};
// Neither owner nor in the group, so only the other-permission bits apply to it.
constexpr UnixUserV1 kOther{3000, 300};
constexpr UnixUserV1 kRoot{0, 0};

// Each helper fills one group of fields of an otherwise empty AttributeChange, so the change asks
// for nothing else.
AttributeChange mode(std::uint16_t bits) {
  AttributeChange change;
  change.mode = bits;
  return change;
}
// Ids are 16-bit here; wider caller numbers go through set_mode_and_ids, tested at the end.
AttributeChange owner(std::optional<std::uint16_t> uid, std::optional<std::uint16_t> gid) {
  AttributeChange change;
  change.uid = uid;
  change.gid = gid;
  return change;
}
AttributeChange size(std::uint64_t bytes) {
  AttributeChange change;
  change.size = bytes;
  return change;
}
// SetTime::unchanged leaves a time as it is, at gives an exact value, and now takes the current
// time.
AttributeChange times(SetTime atime, SetTime mtime) {
  AttributeChange change;
  change.atime = atime;
  change.mtime = mtime;
  return change;
}

TEST(Setattr, RulesTable) {
  struct Case {
    std::string name;
    std::uint64_t inode;
    std::uint32_t file_mode;  // of the file, owned by uid 1000, group 100
    AttributeChange change;
    UnixUserV1 user;
    std::optional<Kind> refused;
    // Expected permission bits after the call; refused rows leave it at 0 and never read it.
    std::uint16_t mode_after = 0;
  };
  const vfs::SystemTime given{1'600'000'000, 5};
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Worked row: kOwnerElsewhere asks for 02755, but its gid 300 is not the file's group 100, so
  // set-group-id is dropped and 0755 remains, while set-user-id survives for the same caller.
  // Explicit times need ownership even on a 0666 file, whereas times set to now need only write
  // permission. Write permission for a size is checked even for the owner, but not for root.
  const std::vector<Case> cases = {
      {"the owner in the group keeps set-group-id", kFile, 0644, mode(02755), kOwner, std::nullopt, 02755},
      {"the owner outside the group loses set-group-id", kFile, 0644, mode(02755), kOwnerElsewhere, std::nullopt,
       0755},
      {"the owner outside the group keeps set-user-id", kFile, 0644, mode(04755), kOwnerElsewhere, std::nullopt,
       04755},
      {"a member of the group may not change the mode", kFile, 0664, mode(04777), kGroupMember,
       Kind::AttributeUpdateNotPermitted},
      {"another user may not change the mode", kFile, 0666, mode(0777), kOther, Kind::AttributeUpdateNotPermitted},
      {"root changes any mode", kFile, 0644, mode(06755), kRoot, std::nullopt, 06755},
      {"the owner may not give the file away", kFile, 0644, owner(2000, std::nullopt), kOwner,
       Kind::AttributeUpdateNotPermitted},
      {"the owner gives the file to its own group", kFile, 0644, owner(std::nullopt, 300), kOwnerElsewhere,
       std::nullopt, 0644},
      {"the owner may not give the file to another group", kFile, 0644, owner(std::nullopt, 400), kOwner,
       Kind::AttributeUpdateNotPermitted},
      {"a member of the group may not change the group", kFile, 0644, owner(std::nullopt, 100), kGroupMember,
       Kind::AttributeUpdateNotPermitted},
      {"the owner names itself owner", kFile, 0644, owner(1000, std::nullopt), kOwner, std::nullopt, 0644},
      {"root gives the file away", kFile, 0644, owner(2000, 200), kRoot, std::nullopt, 0644},
      {"explicit times are the owner's", kFile, 0666, times(SetTime::at(given), SetTime::unchanged()), kOther,
       Kind::AttributeUpdateNotPermitted},
      {"the owner sets explicit times", kFile, 0444, times(SetTime::unchanged(), SetTime::at(given)), kOwner,
       std::nullopt, 0444},
      {"times set to now need write permission", kFile, 0644, times(SetTime::now(), SetTime::unchanged()), kOther,
       Kind::InsufficientPermissions},
      {"a writer sets times to now", kFile, 0664, times(SetTime::unchanged(), SetTime::now()), kGroupMember,
       std::nullopt, 0664},
      {"a size needs write permission", kFile, 0644, size(3), kGroupMember, Kind::InsufficientPermissions},
      {"a size needs write permission, also of the owner", kFile, 0444, size(3), kOwner,
       Kind::InsufficientPermissions},
      {"root sets a size", kFile, 0444, size(3), kRoot, std::nullopt, 0444},
      {"a size of a directory", kDirectory, 0777, size(0), kRoot, Kind::IsADirectory},
      {"a size of a symbolic link", kLink, 0777, size(0), kRoot, Kind::InvalidArguments},
      {"a size past the largest file offset", kFile, 0666, size(MAX_FILE_END + 1), kRoot, Kind::InvalidArguments},
      {"the largest size", kFile, 0666, size(kMax), kRoot, Kind::InvalidArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataWorld world;
    // Each row starts from its own world with the mode and owner set on the server, so no row sees
    // another's changes.
    world.set_server_mode(c.inode, c.file_mode, 1000, 100);
    const vfs::InodeAttributes before = world.attributes(c.inode);
    auto result = run(world.fs.setattr(id(c.inode), c.change, c.user));
    if (c.refused) {
      EXPECT_FALSE(result);
      if (!result) {
        EXPECT_EQ(result.error(), *c.refused);
      }
      // A refusal must not touch the cache at all, not even ctime.
      EXPECT_EQ(world.attributes(c.inode), before);
      continue;
    }
    EXPECT_TRUE(result) << sollan_common::debug::debug(result.error());
    if (!result) continue;
    EXPECT_EQ(result->mode, c.mode_after);
    // The returned attributes must equal what the cache now holds.
    EXPECT_EQ(world.attributes(c.inode), *result);
    // Only the ids and size the change asked for are compared; the rest of the attributes are
    // covered by the cache comparison above.
    if (c.change.uid) {
      EXPECT_EQ(result->uid, *c.change.uid);
    }
    if (c.change.gid) {
      EXPECT_EQ(result->gid, *c.change.gid);
    }
    if (c.change.size) {
      EXPECT_EQ(result->size, *c.change.size);
    }
    // After the sync the server must agree. Its mode is masked to the low twelve bits because the
    // expected value holds only permission bits.
    world.sync();
    const auto server = world.files.attributes(c.inode);
    EXPECT_EQ(server->mode() & 07777, c.mode_after);
    EXPECT_EQ(server->uid(), result->uid);
    EXPECT_EQ(server->size(), result->size);
  }
}

TEST(Setattr, EveryChangeNeedsADelegationAndALiveInode) {
  DataWorld world;
  // With no delegation the change is refused as ReadOnly, root included.
  world.drop_delegations();
  auto read_only = run(world.fs.setattr(id(kFile), mode(0600), kRoot));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), Kind::ReadOnly);

  // A delegation is noted for inode 1, the parent the backpointer names. The refusal below then
  // comes from the inode itself: nlink 0 gives NoSuchFile.
  world.delegations->note_active_delegation_from_server(id(1));
  vfs::InodeAttributes deleted = attributes_of(42, vfs::InodeType::File, 0);
  deleted.nlink = 0;
  deleted.backpointers.push_back(vfs::InodeBackpointer{name("gone"), id(1)});
  world.cached(deleted);
  auto gone = run(world.fs.setattr(id(42), mode(0600), kRoot));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Kind::NoSuchFile);
}

TEST(Setattr, RefusedOnceTheFileSystemHasFailed) {
  DataWorld world;
  const vfs::InodeAttributes before = world.attributes(kFile);
  // Once the status is marked failed, setattr returns a generic failure whose message puts
  // "Filesystem is FAILED: " before the stored reason, and the cache stays as it was.
  world.status.first.mark_failed("Transaction task failed: Timeout");
  auto result = run(world.fs.setattr(id(kFile), size(0), kRoot));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), err::FileError::generic_failure("Filesystem is FAILED: Transaction task failed: Timeout"));
  EXPECT_EQ(world.attributes(kFile), before);
}

TEST(Setattr, TimesAndCtime) {
  DataWorld world;
  const vfs::InodeAttributes before = world.attributes(kFile);
  const vfs::SystemTime atime{1'500'000'000, 7};
  auto explicit_atime = run(world.fs.setattr(id(kFile), times(SetTime::at(atime), SetTime::unchanged()), kRoot));
  ASSERT_TRUE(explicit_atime);
  EXPECT_EQ(explicit_atime->atime, atime);
  EXPECT_EQ(explicit_atime->mtime, before.mtime);
  // No ctime was given, so ctime moves to the current time, past its earlier value.
  EXPECT_GT(explicit_atime->ctime, before.ctime);  // no ctime given: now

  AttributeChange with_ctime = times(SetTime::unchanged(), SetTime::now());
  // An explicit ctime is taken as given, even though it lies before the current ctime.
  with_ctime.ctime = vfs::SystemTime{1'400'000'000, 0};
  auto now_mtime = run(world.fs.setattr(id(kFile), with_ctime, kRoot));
  ASSERT_TRUE(now_mtime);
  EXPECT_EQ(now_mtime->ctime, *with_ctime.ctime);
  EXPECT_GT(now_mtime->mtime, before.mtime);
  // The atime set by the first call stays because this change leaves atime unchanged.
  EXPECT_EQ(now_mtime->atime, atime);

  // An explicit mtime wins over the mtime that a size change sets.
  AttributeChange sized = size(4);
  sized.mtime = SetTime::at(vfs::SystemTime{1'300'000'000, 0});
  auto cut = run(world.fs.setattr(id(kFile), sized, kRoot));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->mtime, (vfs::SystemTime{1'300'000'000, 0}));
}

TEST(Setattr, GrowthReadsAsZerosAndReachesTheServer) {
  DataWorld world;
  // The file starts as the ten bytes 0123456789, as the read below shows, so growing it to 100
  // adds 90 zero bytes at offsets 10 to 99.
  auto grown = run(world.fs.setattr(id(kFile), size(100), kRoot));
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size, 100u);
  EXPECT_EQ(world.read(kFile, 10, 90), std::string(90, '\0'));
  // A read asking for 200 bytes stops at the new end of 100.
  EXPECT_EQ(world.read(kFile, 0, 200), "0123456789" + std::string(90, '\0'));
  world.sync();
  EXPECT_EQ(world.files.file_data(kFile), "0123456789" + std::string(90, '\0'));
  // An empty result from check_consistency means it found nothing to report.
  EXPECT_TRUE(world.files.check_consistency().empty());
}

TEST(Setattr, ShrinkCutsCachedAndPendingData) {
  DataWorld world;
  // The write is still pending and not synced, so the cut must reach both the cached and the
  // pending data.
  world.write(kFile, 0, "abcdefghijklmnopqrst");
  auto cut = run(world.fs.setattr(id(kFile), size(5), kRoot));
  ASSERT_TRUE(cut);
  EXPECT_EQ(world.read(kFile, 0, 100), "abcde");
  world.sync();
  // Only the five kept bytes reach the server; the cut tail is not sent.
  EXPECT_EQ(world.files.file_data(kFile), "abcde");

  // Shrinking to zero empties the file and also sets the server's recorded size to 0.
  ASSERT_TRUE(run(world.fs.setattr(id(kFile), size(0), kRoot)));
  EXPECT_EQ(world.read(kFile, 0, 100), "");
  world.sync();
  EXPECT_EQ(world.files.file_data(kFile), "");
  EXPECT_EQ(world.files.attributes(kFile)->size(), 0u);
}

TEST(Setattr, ModeAndIdsFromTheCallersNumbers) {
  struct Case {
    std::optional<std::uint64_t> mode;
    std::optional<std::uint64_t> uid;
    std::optional<std::uint64_t> gid;
    std::optional<std::string> refused;
  };
  // Row 4: 4096 is 0o10000, one past 0o7777. Row 5: 0100644 carries file-type bits above the
  // permission bits. Row 6 is too large in mode, uid and gid at once, and only the uid message is
  // reported.
  const std::vector<Case> cases = {
      {07777, 65535, 65535, std::nullopt},
      {std::nullopt, 70000, std::nullopt, "uid 70000 exceeds maximum value 65535"},
      {std::nullopt, std::nullopt, 65536, "gid 65536 exceeds maximum value 65535"},
      {4096, std::nullopt, std::nullopt, "mode 0o10000 exceeds maximum value 0o7777"},
      {0100644, std::nullopt, std::nullopt, "mode 0o100644 exceeds maximum value 0o7777"},
      {4096, 70000, 70000, "uid 70000 exceeds maximum value 65535"},
  };
  for (const Case& c : cases) {
    // The row index is the element's offset in the vector, so a failure names its row.
    SCOPED_TRACE("row " + std::to_string(&c - std::data(cases)));
    AttributeChange change;
    // set_mode_and_ids takes wide numbers and narrows them: a uid or gid above 65535 or a mode
    // above 0o7777 is refused.
    auto set = change.set_mode_and_ids(c.mode, c.uid, c.gid);
    if (c.refused) {
      EXPECT_FALSE(set);
      if (!set) {
        EXPECT_EQ(set.error().message(), *c.refused);
      }
      // A refusal sets none of the three fields, so the change stays empty.
      EXPECT_FALSE(change.mode || change.uid || change.gid);
      continue;
    }
    EXPECT_TRUE(set) << set.error().message();
    // Accepted values must come through unchanged; 07777 and 65535 are the largest that fit.
    EXPECT_EQ(change.mode, c.mode);
    EXPECT_EQ(change.uid, c.uid);
    EXPECT_EQ(change.gid, c.gid);
  }
}

}  // namespace
}  // namespace ostrel_client::operations
