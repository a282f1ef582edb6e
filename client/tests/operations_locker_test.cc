// Lock keys and lock sets: the one order of keys, a set taken whole in that order whatever order it was
// built in, the refusal of a key listed twice before anything is locked, the slots that hand each guard
// out once, and the accessors of each kind.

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

// Adds helpers that insert a never-expiring file inode and a directory entry into the cache and
// return the references a lock set takes.
struct LockWorld : cache::testing::CacheWorld {
  cache::InodeRef inode(std::uint64_t inode) const {
    auto reference = cache.insert_inode(id(inode),
                                        cache::InodeMetadata{.inode_type = vfs::InodeType::File,
                                                             .attributes = cache::testing::attributes_of(inode),
                                                             .validity = cache::CacheValidity::NeverExpires{},
                                                             .is_deleted = false,
                                                             .known_to_server = true},
                                        std::nullopt);
    EXPECT_TRUE(reference);
    return std::move(*reference);
  }
  cache::directory::DirectoryEntryRef entry(std::uint64_t parent, std::string_view entry_name,
                                            std::uint64_t child) const {
    // The entry is recorded as a server answer stamped with the fixture's current time.
    auto inserted = directories().insert(id(parent), name(entry_name), id(child), std::nullopt,
                                         cache::directory::ServerAnswer{now()});
    auto reference = std::move(inserted).take_reference();
    EXPECT_TRUE(reference);
    return std::move(*reference);
  }
};

// A held lock shows as "<locked>" in the debug form of the referenced value, so this reports
// whether any guard currently holds it.
template <class Ref>
bool is_locked(const Ref& reference) {
  return debug(*reference.value()).find("<locked>") != std::string::npos;
}

// Matches a callable that throws `sollan_common::Panic` whose message equals `text` exactly.
auto panics_with(const std::string& text) {
  return ::testing::ThrowsMessage<sollan_common::Panic>(::testing::StrEq(text));
}

// Kind is compared first, so even the largest inode key sorts below any entry key; then the parent
// inode; then the name bytes as unsigned values, so 0x7f sorts below 0x80, a prefix sorts before
// its extension, and the empty name comes first.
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
    // Both directions are checked so that `<` and `>` agree on every pair.
    EXPECT_LT(c.lower, c.higher) << debug(c.lower) << " < " << debug(c.higher);
    EXPECT_GT(c.higher, c.lower) << debug(c.higher) << " > " << debug(c.lower);
  }
  // Two entry keys with the same parent and name compare equal.
  EXPECT_EQ(LockId(LockId::DirectoryEntry{id(1), name("a")}),
            LockId(LockId::DirectoryEntry{id(1), name("a")}));
}

TEST(LockId, DebugForms) {
  EXPECT_EQ(debug(LockId(LockId::InodeMetadata{id(5)})), "InodeMetadata(InodeId(0x5))");
  EXPECT_EQ(debug(LockId(LockId::DirectoryEntry{id(1), name("a")})),
            "DirectoryEntry(InodeId(0x1), DirectoryEntryName(\"a\"))");
}

// The slots are listed as entry, child, absent, parent, which is not the key order; `lock()` takes
// all the values at once regardless.
TEST(LockSet, LocksEveryValueAndHandsEachOutBySlot) {
  LockWorld world;
  const cache::InodeRef parent = world.inode(2);
  const cache::InodeRef child = world.inode(7);
  const cache::directory::DirectoryEntryRef entry = world.entry(2, "file", 7);
  const std::optional<cache::InodeRef> absent;

  LockSet set;
  const LockSlot<DirectoryEntryGuard> entry_slot = set.directory_entry(entry);
  const LockSlot<InodeMetadataGuard> child_slot = set.inode_metadata(child);
  const LockSlot<std::optional<InodeMetadataGuard>> clobbered_slot = set.optional_inode_metadata(absent);
  const LockSlot<std::optional<InodeMetadataGuard>> parent_slot = set.optional_inode_metadata(parent);
  // All three present values are locked from here; the absent optional has nothing to lock.
  LockedValues locked = set.lock();
  EXPECT_TRUE(is_locked(parent));
  EXPECT_TRUE(is_locked(child));
  EXPECT_TRUE(is_locked(entry));

  {
    // `take` moves the guard out of its slot; the size written through it is read back from the
    // cache once the guard is released.
    InodeMetadataGuard child_guard = locked.take(child_slot);
    child_guard->attributes.size = 99;
    EXPECT_FALSE(locked.take(clobbered_slot));
    DirectoryEntryGuard entry_guard = locked.take(entry_slot);
    EXPECT_EQ(entry_guard->as_positive()->inode_id, id(7));
    std::optional<InodeMetadataGuard> parent_guard = locked.take(parent_slot);
    ASSERT_TRUE(parent_guard);
    EXPECT_EQ((*parent_guard)->attributes.inode_id, id(2));
  }
  // Leaving the block drops the taken guards, which releases every lock.
  EXPECT_FALSE(is_locked(parent));
  EXPECT_FALSE(is_locked(child));
  EXPECT_FALSE(is_locked(entry));
  EXPECT_EQ(child.read()->attributes.size, 99u);
}

// Guards never taken out of their slots are released when the locked values are destroyed.
TEST(LockSet, GuardsNotTakenAreReleasedWithTheSet) {
  LockWorld world;
  const cache::InodeRef inode = world.inode(2);
  {
    LockSet set;
    set.inode_metadata(inode);
    LockedValues locked = set.lock();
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
  // A second insert of the same parent and name gives a key equal to `entry`'s, so the set counts
  // it as a duplicate.
  const cache::directory::DirectoryEntryRef same_entry = world.entry(2, "a", 5);

  // Inode 5 is listed twice with another inode between, so duplicates are found even when they are
  // not adjacent in the listing order.
  EXPECT_THAT(
      [&] {
        LockSet set;
        set.inode_metadata(inode);
        set.inode_metadata(other);
        set.inode_metadata(inode);
        (void)set.lock();
      },
      panics_with("Lock set takes InodeMetadata(InodeId(0x5)) twice"));
  EXPECT_THAT(
      [&] {
        LockSet set;
        set.directory_entry(entry);
        set.directory_entry(same_entry);
        (void)set.lock();
      },
      panics_with("Lock set takes DirectoryEntry(InodeId(0x2), DirectoryEntryName(\"a\")) twice"));
  // After both refusals, none of the values was left locked.
  EXPECT_FALSE(is_locked(inode));
  EXPECT_FALSE(is_locked(other));
  EXPECT_FALSE(is_locked(entry));

  // Two absent inodes have no key between them.
  const std::optional<cache::InodeRef> absent;
  // Two empty optionals are accepted, and each slot yields nothing.
  LockSet set;
  const auto first = set.optional_inode_metadata(absent);
  const auto second = set.optional_inode_metadata(absent);
  LockedValues locked = set.lock();
  EXPECT_FALSE(locked.take(first));
  EXPECT_FALSE(locked.take(second));
}

// A guard dropped while its task stops poisons its lock, so each case has values of its own.
TEST(LockSet, BrokenInvariantsOfTheSlots) {
  struct Case {
    std::string name;
    // Each misuse receives the world, the set, the one slot that was registered before locking,
    // and the locked values.
    std::function<void(LockWorld&, LockSet&, LockSlot<InodeMetadataGuard>, LockedValues&)> misuse;
  };
  const std::vector<Case> cases = {
      {"a slot taken twice",
       [](LockWorld&, LockSet&, LockSlot<InodeMetadataGuard> slot, LockedValues& locked) {
         (void)locked.take(slot);
         (void)locked.take(slot);
       }},
      {"a slot of another set",
       [](LockWorld& world, LockSet&, LockSlot<InodeMetadataGuard>, LockedValues& locked) {
         LockSet other;
         const auto elsewhere = other.inode_metadata(world.inode(6));
         (void)locked.take(elsewhere);
       }},
      {"a slot listed after the set was locked",
       [](LockWorld& world, LockSet& set, LockSlot<InodeMetadataGuard>, LockedValues& locked) {
         // A slot registered after `lock()` has no guard among the values that were already
         // locked.
         const auto later = set.inode_metadata(world.inode(6));
         (void)locked.take(later);
       }},
  };
  for (const Case& c : cases) {
    LockWorld world;
    const cache::InodeRef inode = world.inode(5);
    LockSet set;
    const LockSlot<InodeMetadataGuard> slot = set.inode_metadata(inode);
    LockedValues locked = set.lock();
    // All three misuses panic with the same message.
    EXPECT_THAT([&] { c.misuse(world, set, slot, locked); }, panics_with("Guard not found")) << c.name;
  }
}

// `inode_metadata` refuses an absent inode or an entry, `optional_inode_metadata` refuses an
// entry, and `directory_entry` refuses an inode; an absent inode read as optional is allowed and
// yields nothing.
TEST(LockValue, AccessorsOfAnotherKindAreBrokenInvariants) {
  enum class Held { Nothing, Inode, Entry };
  struct Case {
    std::string name;
    Held held;
    std::function<void(LockValue)> misuse;
  };
  const std::vector<Case> cases = {
      {"an absent inode as a present one", Held::Nothing,
       [](LockValue value) { (void)std::move(value).inode_metadata(); }},
      {"an entry as an inode", Held::Entry, [](LockValue value) { (void)std::move(value).inode_metadata(); }},
      {"an entry as an optional inode", Held::Entry,
       [](LockValue value) { (void)std::move(value).optional_inode_metadata(); }},
      {"an inode as an entry", Held::Inode, [](LockValue value) { (void)std::move(value).directory_entry(); }},
  };
  for (const Case& c : cases) {
    LockWorld world;
    const cache::InodeRef inode = world.inode(5);
    const cache::directory::DirectoryEntryRef entry = world.entry(2, "a", 5);
    // Builds a fresh value for each call, locking the reference's value when the case holds an
    // inode or an entry.
    auto held = [&]() -> LockValue {
      switch (c.held) {
        case Held::Inode:
          return InodeMetadataGuard(inode.value());
        case Held::Entry:
          return DirectoryEntryGuard(entry.value());
        case Held::Nothing:
          break;
      }
      // Reached only for `Nothing`, since the other cases return from inside the switch.
      return LockValue::NoInodeMetadata{};
    };
    EXPECT_THAT([&] { c.misuse(held()); }, panics_with("Invalid lock value")) << c.name;
  }
}

// Given a reference, the value locks it until the guard goes out of scope; given no reference, it
// yields no guard.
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
