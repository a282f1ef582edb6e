// Per-inode partitions of the cache engine: their ids and versions, completeness and what ends it, the
// look at a partition, and the removal of a whole partition.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache_engine_fixture.h"
#include "sollan_common/log.h"

namespace ostrel_client::cache::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sollan_common::log::LogCapture;

std::optional<std::uint64_t> partition_id(const PartEngine& engine, std::uint64_t inode) {
  return engine.get_partition(id(inode)).partition_id;
}

// Partition ids come from one counter. Inode 7's reservation takes id 1 and inode 8's insert takes
// id 2. Removing (8, 1) deletes partition 8, and inserting it again gives id 3, so a freed id is
// not handed out again.
TEST(CacheEnginePartition, IdsAreDrawnFromOneCounterAndNeverReused) {
  EngineWorld world;
  PartEngine engine = world.part_engine(4);
  EXPECT_EQ(partition_id(engine, 7), std::nullopt);
  { auto reservation = reserve_now(world, engine, pkey(7, 1)); }
  // The reservation ended at the closing brace, yet partition 7 still reports the id its slot got.
  EXPECT_EQ(partition_id(engine, 7), 1u) << "a reservation's slot creates the partition";
  put_idle(engine, pkey(8, 1), clean(1));
  EXPECT_EQ(partition_id(engine, 8), 2u);
  EXPECT_TRUE(engine.remove(pkey(8, 1)));
  EXPECT_EQ(partition_id(engine, 8), std::nullopt) << "removing its last entry removed the partition";
  put_idle(engine, pkey(8, 1), clean(1));
  EXPECT_EQ(partition_id(engine, 8), 3u);
  // A partition made afresh starts its change count at zero.
  EXPECT_EQ(engine.get_partition(id(8)).change_count, 0u);
}

// A look at partition 7, something in between, then a mark of completeness with that look.
TEST(CacheEnginePartition, MarkingCompleteNeedsTheVersionOfTheLook) {
  // One scenario: whether inode 7 has a partition when the look is taken, what happens between the
  // look and the mark, and whether the mark is expected to succeed.
  struct Case {
    const char* name;
    bool partition_before;  // inode 7 holds entry (7, 1) when the look is taken
    std::function<void(EngineWorld&, PartEngine&)> between;
    // This is expected both as the result of `try_mark_partition_complete` and as the answer of
    // `is_partition_fully_cached` afterwards.
    bool marked;
  };
  // The engine holds two entries; `evict_seven` fills it with entries of inode 9 until 7's are gone.
  const auto evict_seven = [](EngineWorld&, PartEngine& engine) {
    // With capacity 2, each insert pushes out the entry released earliest, so two inserts of inode
    // 9 push out both of 7's entries.
    put_idle(engine, pkey(9, 1), clean(1));
    put_idle(engine, pkey(9, 2), clean(1));
  };
  // Inserts and explicit removals leave the look valid. An eviction inside partition 7 refuses the
  // mark, and so does a partition 7 other than the one the look expects. For a look taken with no
  // partition, only a partition 7 that is the first one made afterwards is accepted.
  const std::vector<Case> cases = {
      {"nothing", true, [](EngineWorld&, PartEngine&) {}, true},
      {"an entry is inserted", true, [](EngineWorld&, PartEngine& e) { put_idle(e, pkey(7, 2), clean(1)); },
       true},
      {"an entry known to be gone is removed", true,
       [](EngineWorld&, PartEngine& e) {
         // (7, 1) is removed on purpose rather than evicted, so the mark is still accepted.
         put_idle(e, pkey(7, 2), clean(1));
         (void)e.remove(pkey(7, 1));
       },
       true},
      {"an entry is evicted", true,
       [](EngineWorld&, PartEngine& e) {
         put_idle(e, pkey(7, 2), clean(1));
         // The engine holds (7, 1) and (7, 2), so this insert evicts (7, 1), an eviction inside
         // the partition the look describes.
         put_idle(e, pkey(9, 1), clean(1));
       },
       false},
      {"the partition is evicted and made again", true,
       [&](EngineWorld& w, PartEngine& e) {
         evict_seven(w, e);
         // The entry comes back under a new partition, with a new id.
         put_idle(e, pkey(7, 1), clean(1));
       },
       false},
      {"none at the look; the first partition made since is 7's", false,
       [](EngineWorld&, PartEngine& e) { put_idle(e, pkey(7, 1), clean(1)); }, true},
      {"none at the look; 7's is made, evicted and made again", false,
       [&](EngineWorld& w, PartEngine& e) {
         put_idle(e, pkey(7, 1), clean(1));
         evict_seven(w, e);
         // Partition 7 now has a later id than the first one made after the look.
         put_idle(e, pkey(7, 1), clean(1));
       },
       false},
      {"none at the look; another inode's partition is made first", false,
       [](EngineWorld&, PartEngine& e) {
         // Inode 8's partition takes the next id, so 7's is not the first made since the look.
         put_idle(e, pkey(8, 1), clean(1));
         put_idle(e, pkey(7, 1), clean(1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    PartEngine engine = world.part_engine(2);
    if (c.partition_before) put_idle(engine, pkey(7, 1), clean(1));
    // A look lists the entries it references and takes them off the eviction list, so clearing
    // them puts them back and lets the cases evict them. The mark uses only the look's id and
    // version.
    PartEngine::Partition look = engine.get_partition(id(7));
    look.entries.clear();
    c.between(world, engine);
    // The deadline is far enough ahead that the partition still counts as fully cached when the
    // next line checks it.
    const Instant deadline = engine.now() + 300s;
    EXPECT_EQ(engine.try_mark_partition_complete(id(7), deadline, look),
              c.marked ? std::optional(deadline) : std::nullopt);
    EXPECT_EQ(engine.is_partition_fully_cached(id(7)), c.marked);
  }
}

TEST(CacheEnginePartition, CompletenessDeadlines) {
  EngineWorld world;
  PartEngine engine = world.part_engine(4);
  put_idle(engine, pkey(7, 1), clean(1));
  const Instant start = engine.now();
  const auto look = engine.get_partition(id(7));
  // The same look serves every mark, because nothing in the partition changes between them.
  EXPECT_EQ(engine.try_mark_partition_complete(id(7), start + 10s, look), start + 10s);
  EXPECT_EQ(engine.try_mark_partition_complete(id(7), start + 20s, look), start + 20s)
      << "a later one moves it";
  EXPECT_EQ(engine.try_mark_partition_complete(id(7), start + 5s, look), start + 20s)
      << "an earlier one does not";
  EXPECT_EQ(engine.get_partition(id(7)).fully_cached_until, start + 20s);

  // One nanosecond before the deadline the partition is still complete; at the deadline it is not.
  world.clock->advance(20s - 1ns);
  EXPECT_TRUE(engine.is_partition_fully_cached(id(7)));
  world.clock->advance(1ns);
  EXPECT_FALSE(engine.is_partition_fully_cached(id(7))) << "at the deadline it has passed";

  // The old look is still accepted after the deadline, since no change happened in the partition.
  EXPECT_EQ(engine.try_mark_partition_complete(id(7), engine.now() + 10s, look), engine.now() + 10s);
  // This clears the deadline itself, not just its effect.
  engine.mark_partition_incomplete(id(7));
  EXPECT_FALSE(engine.is_partition_fully_cached(id(7)));
  EXPECT_EQ(engine.get_partition(id(7)).fully_cached_until, std::nullopt);
}

TEST(CacheEnginePartition, AnInodeWithoutPartitionGetsNone) {
  EngineWorld world;
  PartEngine engine = world.part_engine(4);
  const auto look = engine.get_partition(id(7));
  EXPECT_EQ(look.partition_id, std::nullopt);
  EXPECT_EQ(look.change_count, 0u);
  EXPECT_TRUE(look.entries.empty());
  // There was no partition at the look and none has been made since, so there is nothing to mark.
  EXPECT_EQ(engine.try_mark_partition_complete(id(7), engine.now() + 10s, look), std::nullopt);
  // On an inode without a partition the prefetch time is not kept, as the read below shows.
  engine.set_last_prefetch_attempt(id(7), engine.now());
  engine.mark_partition_incomplete(id(7));
  EXPECT_EQ(engine.get_last_prefetch_attempt(id(7)), std::nullopt);
  EXPECT_FALSE(engine.is_partition_fully_cached(id(7)));
  EXPECT_EQ(partition_id(engine, 7), std::nullopt) << "none of these made a partition";

  put_idle(engine, pkey(7, 1), clean(1));
  // Once (7, 1) makes the partition, the prefetch time is stored and read back.
  engine.set_last_prefetch_attempt(id(7), engine.now());
  EXPECT_EQ(engine.get_last_prefetch_attempt(id(7)), engine.now());
}

TEST(CacheEnginePartition, EvictionEndsCompletenessAndLogsIt) {
  LogCapture log("ostrel_client::cache::engine::storage=trace");
  EngineWorld world;
  // Capacity 2 makes the insert of (8, 1) evict (7, 1), the first of 7's entries to be released.
  PartEngine engine = world.part_engine(2);
  put_idle(engine, pkey(7, 1), clean(1));
  put_idle(engine, pkey(7, 2), clean(1));
  ASSERT_TRUE(engine.try_mark_partition_complete(id(7), engine.now() + 10s, engine.get_partition(id(7))));
  put_idle(engine, pkey(8, 1), clean(1));
  const auto after = engine.get_partition(id(7));
  EXPECT_EQ(after.fully_cached_until, std::nullopt);
  // The eviction counts as one change and leaves (7, 2) as the only entry.
  EXPECT_EQ(after.change_count, 1u);
  EXPECT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(log.messages("ostrel_client::cache::engine::storage"),
            std::vector<std::string>{
                "[cache] expire: partition InodeId(0x7) is fully cached, unsetting fully cached"});
}

TEST(CacheEnginePartition, RemovingTheLastEntryKeepsOnlyACompletePartition) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "not complete");
    EngineWorld world;
    PartEngine engine = world.part_engine(4);
    put_idle(engine, pkey(7, 1), clean(1));
    if (complete) {
      const bool marked =
          engine.try_mark_partition_complete(id(7), engine.now() + 10s, engine.get_partition(id(7))).has_value();
      EXPECT_TRUE(marked);
      // If the mark failed, the checks below would test the wrong case, so they are skipped.
      if (!marked) continue;
    }
    EXPECT_TRUE(engine.remove(pkey(7, 1)));
    // A complete partition outlives its last entry and keeps id 1; an incomplete one is deleted
    // with it.
    EXPECT_EQ(partition_id(engine, 7), complete ? std::optional<std::uint64_t>(1) : std::nullopt);
    EXPECT_EQ(engine.is_partition_fully_cached(id(7)), complete) << "an empty directory known to be complete";
    EXPECT_EQ(engine.entry_count(), 0u);
  }
}

TEST(CacheEnginePartition, ALookReferencesTheFilledEntriesOnly) {
  EngineWorld world;
  PartEngine engine = world.part_engine(4);
  put_idle(engine, pkey(7, 1), clean(1));
  put_idle(engine, pkey(7, 2), clean(2));
  // The reservation lives to the end of the test, so (7, 3) exists but is never filled.
  auto reservation = reserve_now(world, engine, pkey(7, 3));
  put_idle(engine, pkey(8, 1), clean(1));
  {
    const auto look = engine.get_partition(id(7));
    std::vector<std::uint64_t> keys;
    for (const PartRef& reference : look.entries) keys.push_back(reference.key().key);
    // The keys are sorted, so the check does not depend on the order of the look's entries.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 2}));
    // (7, 3) is missing from the list too, because it is reserved.
    EXPECT_EQ(engine.lru_order(), std::vector<PartKey>{pkey(8, 1)}) << "the listed entries left the list";
    // The only reference to (7, 1) is the one the look holds.
    EXPECT_EQ(engine.entry_counts(pkey(7, 1)), counts(1, 0, true, false, false));
  }
  // The three filled entries are evictable again.
  EXPECT_EQ(engine.lru_order().size(), 3u) << "and came back when the look was dropped";
}

// `remove_partition` drops only idle clean entries. Held, dirty and reserved ones stay, and the
// partition keeps its id and prefetch time but loses its completeness. An inode whose entries all
// go also loses its partition.
TEST(CacheEnginePartition, RemovePartitionKeepsWhatIsHeldOrPinned) {
  LogCapture log("ostrel_client::cache::engine::storage=trace");
  EngineWorld world;
  PartEngine engine = world.part_engine(8);
  // The test holds this reference to the end, which keeps (7, 1).
  PartRef held = put(engine, pkey(7, 1), clean(1));
  put_idle(engine, pkey(7, 2), clean(1));
  // A dirty entry is pinned.
  put_idle(engine, pkey(7, 3), dirty(1));
  auto reservation = reserve_now(world, engine, pkey(7, 4));
  put_idle(engine, pkey(8, 1), clean(1));
  const Instant prefetch = engine.now();
  engine.set_last_prefetch_attempt(id(7), prefetch);
  ASSERT_TRUE(engine.try_mark_partition_complete(id(7), engine.now() + 10s, engine.get_partition(id(7))));

  engine.remove_partition(id(7));
  EXPECT_EQ(log.messages("ostrel_client::cache::engine::storage"),
            std::vector<std::string>{"Removing partition InodeId(0x7)"});
  EXPECT_FALSE(engine.entry_counts(pkey(7, 2)));
  EXPECT_TRUE(engine.entry_counts(pkey(7, 1)));
  EXPECT_TRUE(engine.entry_counts(pkey(7, 3)));
  EXPECT_TRUE(engine.entry_counts(pkey(7, 4)));
  // Five entries minus the idle clean (7, 2) leaves four.
  EXPECT_EQ(engine.entry_count(), 4u);
  // The entries of 7 that remain are held, dirty or reserved, so none of them is on the eviction
  // list.
  EXPECT_EQ(engine.lru_order(), std::vector<PartKey>{pkey(8, 1)});
  EXPECT_FALSE(engine.is_partition_fully_cached(id(7)));
  EXPECT_EQ(partition_id(engine, 7), 1u);
  EXPECT_EQ(engine.get_last_prefetch_attempt(id(7)), prefetch);

  // Inode 8's single entry is idle and clean, so the entry and its partition both go.
  engine.remove_partition(id(8));
  EXPECT_EQ(partition_id(engine, 8), std::nullopt);
  EXPECT_EQ(engine.entry_count(), 3u);
}

}  // namespace
}  // namespace ostrel_client::cache::engine
