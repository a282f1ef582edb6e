// Extended-attribute entries: their overwrite and eviction rules, expiry of what the server answered after
// the cache's time-to-live, listings in which only uncommitted changes override the server, and marking a
// committed change clean.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"

namespace ostrel_client::cache {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sollan_common::debug::debug;

// Clean entry for key user.k that expires an hour after time zero by default. The first overwrite
// case passes Instant{} itself to show that an already-expired answer still replaces a cached
// answer.
ExtendedAttributeEntry clean_entry(std::string_view value, Instant expiration = Instant{} + 1h) {
  return ExtendedAttributeEntry::clean(bytes("user.k"), bytes(value), expiration);
}
// Dirty entry with the same key and the value local, so a local change can be told apart from any
// server value.
ExtendedAttributeEntry dirty_entry(std::uint64_t nonce) {
  return ExtendedAttributeEntry::dirty(bytes("user.k"), bytes("local"), vfs::RequestNonce{nonce});
}

TEST(ExtendedAttributeEntry, OverwriteAndEvictionRules) {
  struct Case {
    const char* name;
    ExtendedAttributeEntry offered;
    ExtendedAttributeEntry cached;
    bool accepted;
  };
  // Unlike CacheValidity's rule, the same dirty nonce again is accepted here. A change overwrites
  // a change with an equal or smaller nonce. An answer overwrites only an answer, whatever the
  // offered answer's expiration.
  const Case cases[] = {
      {"an answer over an answer", clean_entry("new", Instant{}), clean_entry("old"), true},
      {"a change over an answer", dirty_entry(1), clean_entry("old"), true},
      {"an answer over a change", clean_entry("new"), dirty_entry(7), false},
      {"the same change again", dirty_entry(7), dirty_entry(7), true},
      {"a later change", dirty_entry(8), dirty_entry(7), true},
      {"an earlier change", dirty_entry(6), dirty_entry(7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offered.can_overwrite(c.cached), c.accepted) << c.name;
  // Only clean entries may be evicted; a dirty entry holds a change the cache still needs.
  EXPECT_TRUE(clean_entry("v").is_evictable());
  EXPECT_FALSE(dirty_entry(1).is_evictable());
}

TEST(ExtendedAttributeEntry, DebugForms) {
  // Names print as their raw byte values, so u.k appears as 117, 46, 107.
  EXPECT_EQ(debug(ExtendedAttributeName("u.k")), "ExtendedAttributeName([117, 46, 107])");
  // A dirty entry keeps its expiration at time zero, and None records an absent value.
  EXPECT_EQ(debug(ExtendedAttributeEntry::dirty(bytes("k"), std::nullopt, vfs::RequestNonce{3})),
            "ExtendedAttributeEntry { key: [107], value: None, status: Dirty(RequestNonce(3)), expiration: "
            "Instant { "
            "tv_sec: 0, tv_nsec: 0 } }");
  EXPECT_EQ(debug(ExtendedAttributeEntry::clean(bytes("k"), bytes("v"), Instant{} + 2s)),
            "ExtendedAttributeEntry { key: [107], value: Some([118]), status: Clean, expiration: Instant { "
            "tv_sec: 2, "
            "tv_nsec: 0 } }");
}

// The value the cache answers for an attribute some time after the server's answer was cached, and what a
// later server answer does to it.
TEST(ExtendedAttributeCache, ServerAnswersExpireAfterTheTimeToLive) {
  struct Case {
    const char* name;
    bool cached_dirty;
    std::chrono::seconds later;
    bool still_answers;
    engine::TryInsertKind next_answer;
    std::optional<std::string> value_after;  // what the entry holds after the next answer
  };
  // The time-to-live is 30s. At 29s the clean answer still answers, so the next answer is only
  // Found and old remains. At 30s or later it has expired, so get_xattr_ref finds nothing and the
  // next answer Replaces it. A dirty entry never expires, so an answer a day later is Found and
  // local remains.
  const Case cases[] = {
      {"clean, within the ttl", false, 29s, true, engine::TryInsertKind::Found, "old"},
      {"clean, at the ttl", false, 30s, false, engine::TryInsertKind::Replaced, "new"},
      {"clean, long after", false, 24h, false, engine::TryInsertKind::Replaced, "new"},
      {"a local change, long after", true, 24h, true, engine::TryInsertKind::Found, "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh CacheWorld per case, so the clock and the cache start over each time.
    CacheWorld world;
    const ExtendedAttributeName attribute("user.k");
    // The dirty entry is put straight into xattr_cache, bypassing get_or_insert_xattr, which
    // stores server answers.
    if (c.cached_dirty) {
      (void)world.cache.xattr_cache().try_insert(ExtendedAttributeKey{id(5), attribute}, dirty_entry(4),
                                                 std::nullopt);
    } else {
      // A server answer taken with no reservation; it is Inserted because nothing is cached yet.
      auto first = world.cache.get_or_insert_xattr(id(5), attribute, bytes("old"), std::nullopt);
      EXPECT_EQ(first.kind(), engine::TryInsertKind::Inserted);
    }
    world.clock->advance(c.later);
    EXPECT_EQ(world.cache.get_xattr_ref(id(5), attribute).has_value(), c.still_answers);

    // The next server answer is offered under a reservation on the same key, and run drives the
    // awaitable until the reservation is obtained.
    auto reservation = ostrel_test_support::run(
        world.cache.xattr_cache().reserve_one(ExtendedAttributeKey{id(5), attribute}));
    EXPECT_TRUE(reservation);
    // Skips the rest of the case after a failed expectation instead of dereferencing an empty
    // value.
    if (!reservation) continue;
    auto next = world.cache.get_or_insert_xattr(id(5), attribute, bytes("new"), std::move(*reservation));
    EXPECT_EQ(next.kind(), c.next_answer) << debug(next);
    EXPECT_NE(next.reference(), nullptr);
    if (next.reference() == nullptr) continue;
    const auto entry = next.reference()->read();
    // Every case sets value_after, so *c.value_after always holds a string here.
    EXPECT_EQ(entry->value, bytes(*c.value_after));
    if (next.kind() == engine::TryInsertKind::Replaced) {
      // A replacing answer expires 30s after the clock's time at that answer, not 30s after the
      // first answer.
      EXPECT_EQ(entry->expiration, world.now() + 30s) << "the new answer lives for the ttl";
    }
  }
}

TEST(ExtendedAttributeCache, AnAbsenceLearnedFromTheServerExpiresToo) {
  CacheWorld world;
  const ExtendedAttributeName attribute("user.k");
  (void)world.cache.get_or_insert_xattr(id(5), attribute, std::nullopt, std::nullopt);
  // A nullopt value from the server records that the attribute is absent, and that absence is
  // cached like a value.
  auto absent = world.cache.get_xattr_ref(id(5), attribute);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->read()->value);
  absent.reset();
  // At exactly the time-to-live the cached absence expires, so get_xattr_ref returns nothing.
  world.clock->advance(30s);
  EXPECT_FALSE(world.cache.get_xattr_ref(id(5), attribute))
      << "an attribute set elsewhere must become visible";
}

// A listing of an inode's attribute names: the server's list, amended by what the cache holds.
TEST(ExtendedAttributeCache, ListingsLetOnlyUncommittedChangesOverrideTheServer) {
  // One entry to place in the cache. A null value is a cached absence, a dirty nonce makes it an
  // uncommitted change, and expired makes a clean entry expire at the current time.
  struct Cached {
    const char* name;
    std::optional<const char*> value;
    std::optional<std::uint64_t> dirty_nonce;
    bool expired = false;
  };
  struct Case {
    const char* name;
    AttributeListing listing;
    std::set<std::string> from_server;
    std::vector<Cached> cached;
    std::set<std::string> listed;
  };
  // With FromServer, only dirty entries change the server's list: a dirty value adds its name and
  // a dirty absence removes it, while clean entries, present or absent, are ignored. With
  // CacheOnly the list comes from the cache alone, taking clean values still valid and dirty
  // values, but neither absences nor expired entries.
  const Case cases[] = {
      {"a cached absence does not hide a name the server lists",
       AttributeListing::FromServer,
       {"user.a", "user.b"},
       {{"user.a", std::nullopt, std::nullopt}},
       {"user.a", "user.b"}},
      {"a cached value does not add a name the server no longer lists",
       AttributeListing::FromServer,
       {"user.b"},
       {{"user.c", "v", std::nullopt}},
       {"user.b"}},
      {"a set not yet committed adds its name",
       AttributeListing::FromServer,
       {"user.b"},
       {{"user.d", "v", 4}},
       {"user.b", "user.d"}},
      {"a removal not yet committed hides its name",
       AttributeListing::FromServer,
       {"user.a", "user.b"},
       {{"user.b", std::nullopt, 4}},
       {"user.a"}},
      {"a name both listed and set is listed once",
       AttributeListing::FromServer,
       {"user.a"},
       {{"user.a", "v", 4}},
       {"user.a"}},
      {"without the server: valid values and changes",
       AttributeListing::CacheOnly,
       {},
       {{"user.a", std::nullopt, std::nullopt},
        {"user.c", "v", std::nullopt},
        {"user.d", "v", 4},
        {"user.e", "v", std::nullopt, true}},
       {"user.c", "user.d"}},
  };
  for (const auto& c : cases) {
    CacheWorld world;
    for (const Cached& entry : c.cached) {
      // nullopt encodes a cached absence.
      const std::optional<vfs::Bytes> value =
          entry.value ? std::optional<vfs::Bytes>(bytes(*entry.value)) : std::nullopt;
      // An expiration equal to now already counts as expired, as the inclusive check in
      // is_expired_at requires.
      const Instant expiration = entry.expired ? world.now() : world.now() + 30s;
      ExtendedAttributeEntry stored =
          entry.dirty_nonce
              ? ExtendedAttributeEntry::dirty(bytes(entry.name), value, vfs::RequestNonce{*entry.dirty_nonce})
              : ExtendedAttributeEntry::clean(bytes(entry.name), value, expiration);
      (void)world.cache.xattr_cache().try_insert(
          ExtendedAttributeKey{id(5), ExtendedAttributeName(entry.name)}, std::move(stored), std::nullopt);
    }
    // names starts as the server's list and is amended in place by merge_cached_xattr_names.
    std::set<vfs::Bytes> names;
    for (const auto& listed : c.from_server) names.insert(bytes(listed));
    world.cache.merge_cached_xattr_names(id(5), names, c.listing);
    std::set<std::string> listed;
    for (const auto& listed_name : names) listed.emplace(listed_name.begin(), listed_name.end());
    EXPECT_EQ(listed, c.listed) << c.name;
    for (const auto& [key, counts] : world.cache.xattr_cache().all_entry_counts()) {
      EXPECT_EQ(counts.references, 0u) << c.name << ": the listing holds nothing afterwards";
    }
  }
}

TEST(ExtendedAttributeCache, ACommitMarksTheChangeCleanForTheTimeToLive) {
  struct Case {
    const char* name;
    std::optional<ExtendedAttributeEntry> cached;
    std::uint64_t committed;
    bool clean_after;
  };
  // A commit with nonce n cleans a dirty entry whose nonce is at most n, so commits 5 and 6 clean
  // nonce 5 but commit 4 does not, since the entry holds a later change. A clean entry stays
  // clean, and a missing one is not created.
  const Case cases[] = {
      {"the committed change", dirty_entry(5), 5, true},
      {"a later commit", dirty_entry(5), 6, true},
      {"a later change is still pending", dirty_entry(5), 4, false},
      {"already clean", clean_entry("v"), 9, true},
      {"not cached", std::nullopt, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld world;
    const ExtendedAttributeName attribute("user.k");
    if (c.cached) {
      (void)world.cache.xattr_cache().try_insert(ExtendedAttributeKey{id(5), attribute}, *c.cached,
                                                 std::nullopt);
    }
    // The clock moves 10s before the commit, so the expiration check below shows the time-to-live
    // counts from the commit, not from time zero.
    world.clock->advance(10s);
    world.cache.mark_xattr_clean(id(5), attribute, vfs::RequestNonce{c.committed});
    auto entry = world.cache.xattr_cache().get(ExtendedAttributeKey{id(5), attribute});
    EXPECT_EQ(entry.has_value(), c.cached.has_value()) << "an absent entry stays absent";
    if (!entry || !c.cached) continue;
    const auto value = entry->read();
    EXPECT_EQ(!value->status.is_dirty(), c.clean_after);
    // The fresh expiration is checked only for entries that were dirty and became clean.
    if (c.cached->status.is_dirty() && c.clean_after) {
      EXPECT_EQ(value->expiration, world.now() + 30s);
      EXPECT_TRUE(value->is_evictable());
    }
  }
}

}  // namespace
}  // namespace ostrel_client::cache
