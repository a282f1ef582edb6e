// Lock keys and lock sets: the one order of keys, a set taken whole in that order whatever order it was
// built in, the refusal of a key listed twice before anything is locked, and the accessors of each kind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_client/locker.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::locker {
namespace {

using cache::testing::id;
using cache::testing::name;
using sollan_common::debug::debug;

struct LockWorld : cache::testing::CacheWorld {
  cache::InodeRef inode(std::uint64_t inode) const {
    auto reference =
        cache.insert_inode(id(inode),
                           cache::InodeMetadata{vfs::InodeType::File, cache::testing::attributes_of(inode),
                                                cache::CacheValidity::NeverExpires{}, false, true},
                           std::nullopt);
    EXPECT_TRUE(reference);
    return std::move(*reference);
  }
  cache::directory::DirectoryEntryRef entry(std::uint64_t parent, std::string_view entry_name,
                                            std::uint64_t child) const {
    auto inserted = directories().insert(id(parent), name(entry_name), id(child), std::nullopt,
                                         cache::directory::ServerAnswer{now()});
    auto reference = std::move(inserted).take_reference();
    EXPECT_TRUE(reference);
    return std::move(*reference);
  }
};

template <class Ref>
bool is_locked(const Ref& reference) {
  return debug(*reference.value()).find("<locked>") != std::string::npos;
}

auto panics_with(const std::string& text) {
  return ::testing::ThrowsMessage<sollan_common::Panic>(::testing::StrEq(text));
}

TEST(LockId, OrdersByKindThenInodeThenNameBytes) {
  struct Case {
    LockId lower;
    LockId higher;
  };
  const std::vector<Case> cases = {
      {LockId::InodeMetadata{id(5)}, LockId::InodeMetadata{id(6)}},
      {LockId::InodeMetadata{id(0xffffffffffffffff)}, LockId::DirectoryEntry{id(1), name("a")}},
      {LockId::DirectoryEntry{id(1), name("z")}, LockId::DirectoryEntry{id(2), name("a")}},
      {LockId::DirectoryEntry{id(1), name("ab")}, LockId::DirectoryEntry{id(1), name("abc")}},
      {LockId::DirectoryEntry{id(1), name("\x7f")}, LockId::DirectoryEntry{id(1), name("\x80")}},
      {LockId::DirectoryEntry{id(1), name("")}, LockId::DirectoryEntry{id(1), name("\x01")}},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.lower, c.higher) << debug(c.lower) << " < " << debug(c.higher);
    EXPECT_GT(c.higher, c.lower) << debug(c.higher) << " > " << debug(c.lower);
  }
  EXPECT_EQ(LockId(LockId::DirectoryEntry{id(1), name("a")}),
            LockId(LockId::DirectoryEntry{id(1), name("a")}));
}

TEST(LockId, DebugForms) {
  EXPECT_EQ(debug(LockId(LockId::InodeMetadata{id(5)})), "InodeMetadata(InodeId(0x5))");
  EXPECT_EQ(debug(LockId(LockId::DirectoryEntry{id(1), name("a")})),
            "DirectoryEntry(InodeId(0x1), DirectoryEntryName(\"a\"))");
}

TEST(LockSet, LocksEveryValueAndHandsEachOutByName) {
  LockWorld world;
  const cache::InodeRef parent = world.inode(2);
  const cache::InodeRef child = world.inode(7);
  const cache::directory::DirectoryEntryRef entry = world.entry(2, "file", 7);
  const std::optional<cache::InodeRef> absent;

  LockedValues locked = LockSet()
                            .directory_entry("entry", entry)
                            .inode_metadata("child", child)
                            .optional_inode_metadata("clobbered", absent)
                            .inode_metadata("parent", parent)
                            .lock();
  EXPECT_TRUE(is_locked(parent));
  EXPECT_TRUE(is_locked(child));
  EXPECT_TRUE(is_locked(entry));

  {
    InodeMetadataGuard child_guard = locked.take("child").inode_metadata();
    child_guard->attributes.size = 99;
    EXPECT_FALSE(locked.take("clobbered").optional_inode_metadata());
    DirectoryEntryGuard entry_guard = locked.take("entry").directory_entry();
    EXPECT_EQ(entry_guard->as_positive()->inode_id, id(7));
    std::optional<InodeMetadataGuard> parent_guard = locked.take("parent").optional_inode_metadata();
    ASSERT_TRUE(parent_guard);
    EXPECT_EQ((*parent_guard)->attributes.inode_id, id(2));
  }
  EXPECT_FALSE(is_locked(parent));
  EXPECT_FALSE(is_locked(child));
  EXPECT_FALSE(is_locked(entry));
  EXPECT_EQ(child.read()->attributes.size, 99u);
}

TEST(LockSet, GuardsNotTakenAreReleasedWithTheSet) {
  LockWorld world;
  const cache::InodeRef inode = world.inode(2);
  {
    LockedValues locked = LockSet().inode_metadata("inode_metadata", inode).lock();
    EXPECT_TRUE(is_locked(inode));
  }
  EXPECT_FALSE(is_locked(inode));
}

// A key listed twice would wait on its own lock for ever; the set refuses it before it locks anything.
TEST(LockSet, RefusesAKeyListedTwice) {
  LockWorld world;
  const cache::InodeRef inode = world.inode(5);
  const cache::InodeRef other = world.inode(3);
  const cache::directory::DirectoryEntryRef entry = world.entry(2, "a", 5);
  const cache::directory::DirectoryEntryRef same_entry = world.entry(2, "a", 5);

  EXPECT_THAT(
      [&] {
        (void)LockSet()
            .inode_metadata("source", inode)
            .inode_metadata("other", other)
            .inode_metadata("target", inode)
            .lock();
      },
      panics_with("Lock set takes InodeMetadata(InodeId(0x5)) twice"));
  EXPECT_THAT(
      [&] {
        (void)LockSet().directory_entry("old_entry", entry).directory_entry("new_entry", same_entry).lock();
      },
      panics_with("Lock set takes DirectoryEntry(InodeId(0x2), DirectoryEntryName(\"a\")) twice"));
  EXPECT_FALSE(is_locked(inode));
  EXPECT_FALSE(is_locked(other));
  EXPECT_FALSE(is_locked(entry));

  // Two absent inodes have no key between them.
  const std::optional<cache::InodeRef> absent;
  LockedValues locked =
      LockSet().optional_inode_metadata("first", absent).optional_inode_metadata("second", absent).lock();
  EXPECT_FALSE(locked.take("first").optional_inode_metadata());
  EXPECT_FALSE(locked.take("second").optional_inode_metadata());
}

// A guard dropped while its task stops poisons its lock, so each case has values of its own.
TEST(LockSet, BrokenInvariantsOfTheAccessors) {
  const std::optional<cache::InodeRef> absent;
  struct Case {
    std::string name;
    std::function<void(LockedValues&)> misuse;
    std::string panic;
  };
  const std::vector<Case> cases = {
      {"an absent inode as a present one",
       [](LockedValues& locked) { (void)locked.take("absent").inode_metadata(); }, "Invalid lock value"},
      {"an entry as an inode", [](LockedValues& locked) { (void)locked.take("entry").inode_metadata(); },
       "Invalid lock value"},
      {"an entry as an optional inode",
       [](LockedValues& locked) { (void)locked.take("entry").optional_inode_metadata(); },
       "Invalid lock value"},
      {"an inode as an entry", [](LockedValues& locked) { (void)locked.take("inode").directory_entry(); },
       "Invalid lock value"},
      {"a name not in the set", [](LockedValues& locked) { (void)locked.take("elsewhere"); },
       "Guard not found"},
      {"a name taken twice",
       [](LockedValues& locked) {
         (void)locked.take("inode");
         (void)locked.take("inode");
       },
       "Guard not found"},
  };
  for (const Case& c : cases) {
    LockWorld world;
    const cache::InodeRef inode = world.inode(5);
    const cache::directory::DirectoryEntryRef entry = world.entry(2, "a", 5);
    LockedValues locked = LockSet()
                              .inode_metadata("inode", inode)
                              .directory_entry("entry", entry)
                              .optional_inode_metadata("absent", absent)
                              .lock();
    EXPECT_THAT([&] { c.misuse(locked); }, panics_with(c.panic)) << c.name;
  }
  LockWorld world;
  const cache::InodeRef inode = world.inode(5);
  const cache::InodeRef other = world.inode(6);
  EXPECT_THAT([&] { (void)LockSet().inode_metadata("inode", inode).inode_metadata("inode", other).lock(); },
              panics_with("Lock name \"inode\" is used twice"));
}

TEST(LockValue, FromOptionalMetadata) {
  LockWorld world;
  const cache::InodeRef inode = world.inode(5);
  {
    std::optional<InodeMetadataGuard> guard =
        LockValue::from_optional_metadata(inode).optional_inode_metadata();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(is_locked(inode));
  }
  EXPECT_FALSE(is_locked(inode));
  EXPECT_FALSE(LockValue::from_optional_metadata(std::nullopt).optional_inode_metadata());
}

}  // namespace
}  // namespace ostrel_client::locker
