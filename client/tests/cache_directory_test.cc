// The directory entry cache: its values' validity and overwrite rules, the inserts of operations and
// hints, lookups of expired entries, marking committed entries clean, and absorbing the listing page that
// a lookup fetched ahead, with the directory's completeness and read-ahead time.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::directory {
namespace {

using namespace cache::testing;
using namespace std::chrono_literals;
using sollan_common::debug::debug;

// Builds the validity of a local change that is still pending, identified by the nonce of its
// request.
CacheValidity dirty(std::uint64_t nonce) {
  return CacheValidity::Dirty{vfs::RequestNonce{nonce}};
}
// Builds a server-sourced validity that ends at `expiration` and carries no journal position.
CacheValidity clean_until(Instant expiration) {
  return CacheValidity::Clean{expiration, std::nullopt};
}

// Returns the message of the Panic that `body` throws, or "no panic" if it returns normally. A
// missing panic then shows up as a mismatched string in EXPECT_EQ instead of an uncaught
// exception.
template <class F>
std::string panic_text(F&& body) {
  try {
    body();
  } catch (const sollan_common::Panic& panic) {
    return panic.what();
  }
  return "no panic";
}

// Reads straight from the engine by (directory, name), bypassing the directory-level lookup, so it
// also sees entries that have expired. It gives nullopt only when nothing is stored under that
// key.
std::optional<CacheValidity> validity_of(const CacheWorld& world, std::uint64_t parent,
                                         std::string_view entry) {
  auto reference = world.directories().engine().get(DirectoryEntryKey{id(parent), name(entry)});
  if (!reference) return std::nullopt;
  return reference->read()->validity();
}

TEST(DirectoryEntryValue, ValidityRules) {
  const Instant t = Instant{} + 1h;
  struct Case {
    CacheValidity validity;
    Instant at;
    bool valid;
  };
  // Expiration is exclusive: a value clean until t is valid at t-1ns but not at t. Dirty and
  // never-expiring values are still valid a day later.
  const Case cases[] = {
      {clean_until(t), t - 1ns, true},
      {clean_until(t), t, false},
      {dirty(1), t + 24h, true},
      {CacheValidity::NeverExpires{}, t + 24h, true},
  };
  for (const auto& c : cases) {
    // Both variants must obey the same validity table, so validity does not depend on whether the
    // entry is positive or negative.
    EXPECT_EQ(DirectoryEntryValue::negative(c.validity).valid_at(c.at), c.valid) << debug(c.validity);
    EXPECT_EQ(DirectoryEntryValue::positive(name("a"), id(5), c.validity).valid_at(c.at), c.valid)
        << debug(c.validity);
  }
  // Only a clean value is made stale; it keeps its journal position.
  auto contradicted =
      DirectoryEntryValue::positive(name("a"), id(5), CacheValidity::Clean{t + 30s, vfs::JournalNonce{1, 2}});
  // The expiration moves from t+30s back to t, while journal position {1,2} stays. By the
  // exclusive rule, the value is then invalid at t itself.
  contradicted.expire_if_clean(t);
  EXPECT_EQ(contradicted.validity(), CacheValidity(CacheValidity::Clean{t, vfs::JournalNonce{1, 2}}));
  EXPECT_FALSE(contradicted.valid_at(t));
  // A dirty or never-expiring value comes back from expire_if_clean unchanged.
  for (CacheValidity kept : {dirty(3), CacheValidity(CacheValidity::NeverExpires{})}) {
    auto value = DirectoryEntryValue::negative(kept);
    value.expire_if_clean(t);
    EXPECT_EQ(value.validity(), kept);
  }
}

TEST(DirectoryEntryValue, OverwriteAndEvictionFollowTheValidityWhateverTheVariant) {
  const Instant t = Instant{} + 1h;
  const auto positive = [](CacheValidity validity) {
    return DirectoryEntryValue::positive(name("a"), id(5), validity);
  };
  const auto negative = [](CacheValidity validity) { return DirectoryEntryValue::negative(validity); };
  struct Case {
    const char* name;
    DirectoryEntryValue offered;
    DirectoryEntryValue cached;
    bool accepted;
  };
  // Taken together, the cases show that dirty beats clean, clean never beats dirty, and between
  // two clean values the later expiration wins in either direction of variant. A dirty value does
  // not overwrite one with the same nonce.
  const Case cases[] = {
      {"a local unlink over a listed name", negative(dirty(2)), positive(clean_until(t)), true},
      {"a local create over a cached absence", positive(dirty(2)), negative(clean_until(t)), true},
      {"a server answer over a local unlink", positive(clean_until(t + 1s)), negative(dirty(2)), false},
      {"a later server answer of absence", negative(clean_until(t + 1s)), positive(clean_until(t)), true},
      {"an earlier server answer", positive(clean_until(t)), negative(clean_until(t + 1s)), false},
      {"the same local change", negative(dirty(2)), positive(dirty(2)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offered.can_overwrite(c.cached), c.accepted) << c.name;
  // Evictability follows the validity alone: clean can be evicted, dirty cannot.
  EXPECT_TRUE(positive(clean_until(t)).is_evictable());
  EXPECT_FALSE(negative(dirty(1)).is_evictable());
  // The debug form prints the inode id in hex and names the variant around the cached entry.
  EXPECT_EQ(
      debug(positive(dirty(4))),
      "Positive(CachedDirectoryEntry { name: DirectoryEntryName(\"a\"), inode_id: InodeId(0x5), validity: "
      "Dirty(RequestNonce(4)) })");
  EXPECT_EQ(debug(negative(CacheValidity::NeverExpires{})), "Negative { validity: NeverExpires }");
}

TEST(DirectoryEntryCache, InsertsAreCleanForTheTimeToLiveFromTheQuestionOrDirtyWithTheirNonce) {
  struct Case {
    const char* name;
    bool positive;
    std::optional<std::uint64_t> nonce;  // none: an answer to a question asked 10 s ago
  };
  const Case cases[] = {
      {"positive answer", true, std::nullopt},
      {"positive change", true, 7},
      {"negative answer", false, std::nullopt},
      {"negative change", false, 7},
  };
  for (const auto& c : cases) {
    CacheWorld world;
    const Instant asked_at = world.now();
    // The answer arrives 10 s after its question. Its expiration is counted from `asked_at`,
    // giving asked_at+30s, not now+30s.
    world.clock->advance(10s);
    const EntrySource source =
        c.nonce ? EntrySource(LocalChange{vfs::RequestNonce{*c.nonce}}) : ServerAnswer{asked_at};
    auto result = c.positive ? world.directories().insert(id(2), name("a"), id(5), std::nullopt, source)
                             : world.directories().insert_no_entry(id(2), name("a"), std::nullopt, source);
    EXPECT_EQ(result.kind(), engine::TryInsertKind::Inserted) << c.name;
    const auto value = result.reference()->read();
    // A local change stays dirty with the nonce it was given, whatever the time.
    EXPECT_EQ(value->validity(), c.nonce ? dirty(*c.nonce) : clean_until(asked_at + 30s)) << c.name;
    EXPECT_EQ(value->as_positive() != nullptr, c.positive) << c.name;
    if (c.positive) {
      EXPECT_EQ(value->as_positive()->inode_id, id(5)) << c.name;
    }
  }
}

// A lookup of an entry some time after it was stored, in a directory whose listing is complete.
TEST(DirectoryEntryCache, ALookupOfAnExpiredEntryMissesAndMakesTheDirectoryIncomplete) {
  struct Case {
    const char* name;
    bool stored;
    std::chrono::seconds later;
    bool found;
    bool complete_after;
  };
  // Stored at the start, "a" is found 29 s later but missed at 30 s, because expiration is
  // exclusive. A miss on a name that was never stored leaves the directory complete. Only an
  // expired entry ends completeness.
  const Case cases[] = {
      {"fresh", true, 29s, true, true},
      {"expired", true, 30s, false, false},
      {"never stored", false, 30s, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld world;
    if (c.stored)
      (void)world.directories().insert(id(2), name("a"), id(5), std::nullopt, ServerAnswer{world.now()});
    (void)world.directories().insert(id(2), name("b"), id(6), std::nullopt,
                                     LocalChange{vfs::RequestNonce{1}});
    // The partition snapshot is passed back when marking complete. Completeness lasts 300 s,
    // longer than the 30 s of "a", so within the test only the expiry of "a" can end it.
    const auto partition = world.directories().engine().get_partition(id(2));
    const bool marked =
        world.directories().engine().try_mark_partition_complete(id(2), world.now() + 300s, partition).has_value();
    EXPECT_TRUE(marked);
    // Without the mark, the rest of the case would test nothing meaningful, so it is skipped.
    if (!marked) continue;
    world.clock->advance(c.later);
    EXPECT_EQ(world.directories().lookup(id(2), name("a")).has_value(), c.found);
    EXPECT_EQ(world.directories().is_fully_cached(id(2)), c.complete_after);
    if (c.stored) {
      // The miss does not remove the expired value; the engine still holds it.
      EXPECT_TRUE(validity_of(world, 2, "a")) << "the expired entry stays cached";
    }
  }
}

TEST(DirectoryEntryCache, GetOrInsertKeepsAValidEntryAndReplacesAStaleOne) {
  CacheWorld world;
  (void)world.directories().insert(id(2), name("kept"), id(5), std::nullopt,
                                   LocalChange{vfs::RequestNonce{3}});
  (void)world.directories().insert(id(2), name("stale"), id(6), std::nullopt, ServerAnswer{world.now()});
  // After 30 s, "stale" has expired exactly now, while the dirty "kept" remains valid.
  world.clock->advance(30s);
  const auto offered = DirectoryEntryValue::positive(name("x"), id(9), dirty(4));

  // A valid entry wins: the offered value is ignored and dirty(3) stays.
  auto kept = world.directories().get_or_insert(id(2), name("kept"), offered, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->read()->validity(), dirty(3));
  // An invalid entry gives way to the offered value.
  auto replaced = world.directories().get_or_insert(id(2), name("stale"), offered, std::nullopt);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->read()->validity(), dirty(4));
  auto reservation = ostrel_test_support::run(world.directories().reserve_entry(id(2), name("new")));
  ASSERT_TRUE(reservation);
  // The reservation is consumed by the insert, so no reservation count remains on the key
  // afterwards.
  auto inserted = world.directories().get_or_insert(id(2), name("new"), offered, std::move(*reservation));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(world.directories().engine().entry_counts(DirectoryEntryKey{id(2), name("new")})->reservations,
            0u);

  // A negative value clean until now is already invalid. Offering it panics with a message that
  // prints the name, the value and the directory.
  EXPECT_EQ(
      panic_text([&] {
        (void)world.directories().get_or_insert(
            id(2), name("bad"), DirectoryEntryValue::negative(clean_until(world.now())), std::nullopt);
      }),
      "Attempted to insert an invalid entry (DirectoryEntryName(\"bad\") --> Negative { validity: Clean { "
      "expiration: Instant { tv_sec: 3630, tv_nsec: 0 }, journal_nonce: None } }) into the directory "
      "InodeId(0x2)");
}

TEST(DirectoryEntryCache, GetOrInsertGivesNoneWithoutRoom) {
  // The single slot is taken by a dirty entry, which cannot be evicted. get_or_insert therefore
  // answers empty rather than waiting or panicking.
  CacheWorld world(small_builder(1));
  (void)world.directories().insert(id(2), name("a"), id(5), std::nullopt, LocalChange{vfs::RequestNonce{1}});
  EXPECT_FALSE(world.directories().get_or_insert(
      id(2), name("b"), DirectoryEntryValue::positive(name("b"), id(6), dirty(2)), std::nullopt));
}

TEST(DirectoryEntryCache, MarkCleanCleansOnlyUpToTheCommittedNonce) {
  struct Case {
    const char* name;
    bool positive;
    std::uint64_t dirty_nonce;
    std::uint64_t committed;
    bool clean_after;
  };
  // An entry is cleaned when the committed nonce is at least its own (5 by 5, 5 by 9). A commit
  // below it (4) leaves the entry dirty with nonce 5.
  const Case cases[] = {
      {"positive, its own commit", true, 5, 5, true},
      {"negative, a later commit", false, 5, 9, true},
      {"a later change still pending", true, 5, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld world;
    const vfs::RequestNonce nonce{c.dirty_nonce};
    if (c.positive) {
      (void)world.directories().insert(id(2), name("a"), id(5), std::nullopt, LocalChange{nonce});
    } else {
      (void)world.directories().insert_no_entry(id(2), name("a"), std::nullopt, LocalChange{nonce});
    }
    // The 10 s advance shows that a cleaned entry's 30 s run from the time of marking, not from
    // its insertion.
    world.clock->advance(10s);
    sollan_common::log::LogCapture log;
    world.directories().mark_clean(vfs::RequestNonce{c.committed}, id(2), name("a"));
    EXPECT_EQ(validity_of(world, 2, "a"),
              c.clean_after ? clean_until(world.now() + 30s) : dirty(c.dirty_nonce));
    const auto lines = log.messages("ostrel_client::cache::directory");
    // Exactly one debug line is logged per call, whether or not the entry ends up cleaned.
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) continue;
    EXPECT_TRUE(lines[0].starts_with("[MARK CLEAN DEBUG] Marking entry as clean: "));
  }
}

TEST(DirectoryEntryCache, MarkingAnEntryThatIsNotDirtyIsABrokenInvariant) {
  CacheWorld world;
  (void)world.directories().insert(id(2), name("p"), id(5), std::nullopt, ServerAnswer{world.now()});
  (void)world.directories().insert_no_entry(id(2), name("n"), std::nullopt, ServerAnswer{world.now()});
  // Both entries were answered at the world's start, so they share this clean validity, whose
  // expiration is 30 s after that start.
  const std::string expiration =
      "Clean { expiration: Instant { tv_sec: 3630, tv_nsec: 0 }, journal_nonce: None }";
  EXPECT_EQ(
      panic_text([&] { world.directories().mark_clean(vfs::RequestNonce{1}, id(2), name("p")); }),
      "Positive entry should not be clean: CachedDirectoryEntry { name: DirectoryEntryName(\"p\"), inode_id: "
      "InodeId(0x5), validity: " +
          expiration + " }");
  // The negative message prints only the validity, because the value has no entry fields.
  EXPECT_EQ(panic_text([&] { world.directories().mark_clean(vfs::RequestNonce{1}, id(2), name("n")); }),
            "Negative entry should not be clean: " + expiration);
  // Marking a name with no cached value is treated as a dirty entry having been evicted.
  EXPECT_EQ(
      panic_text([&] { world.directories().mark_clean(vfs::RequestNonce{1}, id(2), name("gone")); }),
      "Cache entry (directory inode InodeId(0x2), name DirectoryEntryName(\"gone\")) should not be evicted "
      "while dirty.");
  // All three panics were caught by panic_text; this lookup checks that the cache still answers
  // afterwards.
  EXPECT_TRUE(world.directories().lookup(id(2), name("p"))) << "the cache stays usable";
}

// Builds a server reply from (name, inode) pairs. An entry with no inode gets no inode location. A
// truncated reply also carries a next offset.
file_protocol::ReadDirectoryResponse listing(
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> entries, bool truncated) {
  file_protocol::ReadDirectoryResponse reply;
  for (const auto& [entry_name, child] : entries) {
    auto* entry = reply.add_entries();
    entry->set_name(entry_name);
    if (child) entry->mutable_inode_location()->set_inode_id(*child);
  }
  reply.set_is_truncated(truncated);
  if (truncated) reply.set_next_offset(10);
  return reply;
}

// The page that a lookup of "looked" in directory 2 fetched ahead, absorbed while the lookup holds the
// reservation of its own name.
TEST(DirectoryEntryCache, PopulatingFromAListingPage) {
  struct Case {
    const char* name;
    file_protocol::ReadDirectoryResponse reply;
    std::size_t capacity;
    bool full_of_changes;  // a dirty entry of another directory takes the room left
    bool complete;
    bool fully_cached;
    std::vector<std::string> stored;  // clean for five minutes from now
  };
  // "." and ".." are never stored, and neither is "looked", whose reservation the lookup holds. A
  // truncated page, or an entry without an inode, stores what it can but does not complete the
  // listing. With capacity 2, the dirty "x" plus the reservation leave no room. Without "x", "b"
  // evicts "a": the page is complete, yet the directory is not fully cached.
  const Case cases[] = {
      {"a whole listing",
       listing({{".", 2}, {"..", 1}, {"a", 5}, {"looked", 6}, {"b", 7}}, false),
       16,
       false,
       true,
       true,
       {"a", "b"}},
      {"an empty directory", listing({{".", 2}, {"..", 1}}, false), 16, false, true, true, {}},
      {"a truncated page", listing({{"a", 5}, {"b", 7}}, true), 16, false, false, false, {"a", "b"}},
      {"an entry without an inode",
       listing({{"a", 5}, {"b", std::nullopt}}, false),
       16,
       false,
       false,
       false,
       {"a"}},
      {"no room", listing({{"a", 5}, {"b", 7}}, false), 2, true, false, false, {}},
      {"an entry of the listing evicted by the next",
       listing({{"a", 5}, {"b", 7}}, false),
       2,
       false,
       true,
       false,
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld world(small_builder(c.capacity));
    auto reservation = ostrel_test_support::run(world.directories().reserve_entry(id(2), name("looked")));
    EXPECT_TRUE(reservation);
    if (!reservation) continue;
    if (c.full_of_changes)
      (void)world.directories().insert(id(9), name("x"), id(90), std::nullopt,
                                       LocalChange{vfs::RequestNonce{1}});
    // No prefetch is recorded before the page is absorbed.
    EXPECT_FALSE(world.directories().has_recent_prefetch(id(2)));
    // The return value tells whether the page was a complete listing, which is independent of how
    // much of it fit.
    EXPECT_EQ(world.directories().populate_from_readdir(id(2), c.reply, name("looked")), c.complete);
    EXPECT_EQ(world.directories().is_fully_cached(id(2)), c.fully_cached);
    // The prefetch time is recorded even when nothing could be stored.
    EXPECT_TRUE(world.directories().has_recent_prefetch(id(2)));
    for (const auto& stored : c.stored) {
      EXPECT_EQ(validity_of(world, 2, stored), clean_until(world.now() + 300s)) << stored;
    }
    // The partition holds exactly the listed names, so skipped and evicted names leave no trace.
    EXPECT_EQ(world.directories().engine().get_partition(id(2)).entries.size(), c.stored.size());
    EXPECT_FALSE(validity_of(world, 2, "looked")) << "the lookup records its own name";
    // Both the prefetch and the completeness last 300 s and end exclusively: they still hold at
    // 299 s and are both gone at 300 s.
    world.clock->advance(299s);
    EXPECT_TRUE(world.directories().has_recent_prefetch(id(2)));
    EXPECT_EQ(world.directories().is_fully_cached(id(2)), c.fully_cached);
    world.clock->advance(1s);
    EXPECT_FALSE(world.directories().has_recent_prefetch(id(2)));
    EXPECT_FALSE(world.directories().is_fully_cached(id(2)));
  }
}

TEST(DirectoryEntryCache, AListingPageLeavesValidEntriesAsTheyAreAndCarriesJournalPositions) {
  CacheWorld world;
  (void)world.directories().insert_no_entry(id(2), name("unlinked"), std::nullopt,
                                            LocalChange{vfs::RequestNonce{4}});
  (void)world.directories().insert(id(2), name("stale"), id(60), std::nullopt, ServerAnswer{world.now()});
  // "stale" is answered at the start and "fresh" 10 s later. After 30 s in all, "stale" has
  // expired while "fresh" still has 10 s left.
  world.clock->advance(10s);
  (void)world.directories().insert(id(2), name("fresh"), id(50), std::nullopt, ServerAnswer{world.now()});
  world.clock->advance(20s);
  file_protocol::ReadDirectoryResponse reply =
      listing({{"unlinked", 5}, {"fresh", 51}, {"stale", 61}}, false);
  // Only the third listed entry, "stale", carries a journal position: epoch 3, nonce 8.
  reply.mutable_entries(2)->mutable_journal_nonce()->set_epoch(3);
  reply.mutable_entries(2)->mutable_journal_nonce()->set_nonce(8);
  // The page is not truncated and every entry has an inode, so it completes the listing even
  // though the lookup's name is absent from it.
  EXPECT_TRUE(world.directories().populate_from_readdir(id(2), reply, name("other")));
  EXPECT_EQ(validity_of(world, 2, "unlinked"), dirty(4)) << "a local unlink is not undone by a listing";
  auto fresh = world.directories().engine().get(DirectoryEntryKey{id(2), name("fresh")});
  // A still-valid entry keeps its cached inode 50; the listing's 51 is dropped.
  EXPECT_EQ(fresh->read()->as_positive()->inode_id, id(50));
  auto stale = world.directories().engine().get(DirectoryEntryKey{id(2), name("stale")});
  // The expired entry is replaced by the listing's inode, clean for 300 s, with the journal
  // position from the reply.
  EXPECT_EQ(*stale->read()->as_positive(),
            (CachedDirectoryEntry{name("stale"), id(61),
                                  CacheValidity::Clean{world.now() + 300s, vfs::JournalNonce{3, 8}}}));
}

}  // namespace
}  // namespace ostrel_client::cache::directory
