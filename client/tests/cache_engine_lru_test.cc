// The eviction list of the cache engine (release order, re-use, pinned values, eviction from the head)
// and removal of entries, with the log lines they write.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_engine_fixture.h"
#include "sollan_common/log.h"

namespace ostrel_client::cache::engine {
namespace {

using namespace testing;
using sollan_common::log::LogCapture;

// Keys on the eviction list, head first, in the order the engine keeps them.
std::vector<std::uint64_t> lru_ids(const HashEngine& engine) {
  std::vector<std::uint64_t> ids;
  for (const auto& key : engine.lru_order()) ids.push_back(key.value);
  return ids;
}

// Each step runs on an engine of capacity 3 that holds keys 1, 2 and 3, each with one reference held by
// the test; the list is read after every step.
TEST(CacheEngineLru, OrderFollowsReleases) {
  // One step of the scenario: run changes the references the test holds, mapped by engine key, and
  // lru is the list expected right after the step.
  struct Step {
    const char* what;
    std::function<void(HashEngine&, std::map<std::uint64_t, std::vector<HashRef>>&)> run;
    std::vector<std::uint64_t> lru;
  };
  // Clearing every reference the test holds for a key gives back its last count, which appends the
  // key at the tail while its value is evictable.
  const auto drop = [](std::uint64_t key) {
    return [key](HashEngine&, std::map<std::uint64_t, std::vector<HashRef>>& held) { held[key].clear(); };
  };
  // Takes a new reference through get; an entry on the list leaves it while referenced.
  const auto take = [](std::uint64_t key) {
    return [key](HashEngine& engine, std::map<std::uint64_t, std::vector<HashRef>>& held) {
      held[key].push_back(*engine.get(id(key)));
    };
  };
  const std::vector<Step> steps = {
      {"release 2", drop(2), {2}},
      {"release 3", drop(3), {2, 3}},
      {"release 1", drop(1), {2, 3, 1}},
      {"take 2 again: it leaves the list", take(2), {3, 1}},
      {"copy the reference of 2 and release one copy: still held",
       [](HashEngine&, auto& held) {
         // The copy goes to the back and pop_back removes it, so the original reference still
         // keeps 2 off the list.
         held[2].push_back(held[2].front());
         held[2].pop_back();
       },
       {3, 1}},
      {"release 2 again: it joins at the tail", drop(2), {3, 1, 2}},
      {"make 1 dirty through a new reference and release it: pinned, off the list",
       [](HashEngine& engine, auto&) { engine.get(id(1))->write()->dirty = true; },
       {3, 2}},
      {"a new key evicts the head",
       [](HashEngine& engine, auto& held) { held[4].push_back(put(engine, id(4), clean(1))); },
       {2}},
      {"make 1 clean through a reference: listed when that reference goes",
       [](HashEngine& engine, auto&) { engine.get(id(1))->write()->dirty = false; },
       {2, 1}},
  };
  // Keys 1 to 3 fill the capacity of 3. All three are referenced, so the list starts empty.
  EngineWorld world;
  HashEngine engine = world.hash_engine(3);
  std::map<std::uint64_t, std::vector<HashRef>> held;
  for (std::uint64_t key = 1; key <= 3; ++key) held[key].push_back(put(engine, id(key), clean(1)));
  EXPECT_EQ(lru_ids(engine), std::vector<std::uint64_t>{});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(engine, held);
    EXPECT_EQ(lru_ids(engine), step.lru);
  }
  // Key 3 was the head when key 4 came in, so it is gone. Key 1, made clean and released in the
  // last step, is idle.
  EXPECT_FALSE(engine.entry_counts(id(3))) << "3 was evicted";
  EXPECT_EQ(engine.entry_counts(id(1)), counts(0, 0, true, true, true));
}

TEST(CacheEngineLru, EvictionTakesTheHeadOneAtATimeAndLogsIt) {
  LogCapture log("ostrel_client::cache::engine=trace");
  EngineWorld world;
  HashEngine engine = world.hash_engine(2);
  // With 1 and 2 released in that order, each reservation of a new key evicts the current head,
  // one entry per insertion. The reservation keeps its own entry, so the length is 2 again when
  // key 4 arrives and on_lru has dropped to 1.
  put_idle(engine, id(1), clean(1));
  put_idle(engine, id(2), clean(1));
  HashReservation third = reserve_now(world, engine, id(3));
  EXPECT_EQ(lru_ids(engine), std::vector<std::uint64_t>{2});
  HashReservation fourth = reserve_now(world, engine, id(4));
  EXPECT_EQ(lru_ids(engine), std::vector<std::uint64_t>{});
  EXPECT_EQ(log.messages("ostrel_client::cache::engine"),
            (std::vector<std::string>{
                "[CACHE DEBUG] Cache is full! len=2, capacity=2, on_lru=2. Attempting eviction for "
                "key=InodeId(0x3), "
                "value=None",
                "Evicting entry InodeId(0x1) from cache",
                "[CACHE DEBUG] Successfully evicted 1 entry(ies), new storage len=1",
                "[CACHE DEBUG] Cache is full! len=2, capacity=2, on_lru=1. Attempting eviction for "
                "key=InodeId(0x4), "
                "value=None",
                "Evicting entry InodeId(0x2) from cache",
                "[CACHE DEBUG] Successfully evicted 1 entry(ies), new storage len=1",
            }));
}

TEST(CacheEngineLru, ADroppedReservationLeavesAVacantEntryThatGoesFirst) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(2);
  { HashReservation dropped = reserve_now(world, engine, id(1)); }
  put_idle(engine, id(2), clean(1));
  EXPECT_EQ(engine.entry_counts(id(1)), counts(0, 0, false, true, true));
  EXPECT_EQ(lru_ids(engine), (std::vector<std::uint64_t>{1, 2}));
  put_idle(engine, id(3), clean(1));
  EXPECT_FALSE(engine.entry_counts(id(1)));
  EXPECT_EQ(lru_ids(engine), (std::vector<std::uint64_t>{2, 3}));
}

// A value that counts how often the engine asks whether it may be evicted.
struct CountingValue {
  bool dirty = false;
  // asked is shared, so the copy the engine stores counts into the same integer the test reads
  // through the original.
  std::shared_ptr<int> asked = std::make_shared<int>(0);

  // Any value may be overwritten, so only is_evictable shapes what the engine does with this type.
  bool can_overwrite(const CountingValue&) const { return true; }
  bool is_evictable() const {
    ++*asked;
    return !dirty;
  }
};

// Giving back the last count asks the value again only after a write hold of it, or after a new value
// took the slot; the list still follows every change of the answer. The engine holds key 1 throughout.
TEST(CacheEngineLru, GivingBackAsksTheValueOnlyAfterItMayHaveChanged) {
  using Engine = HashMapCacheEngine<InodeIdV1, CountingValue>;
  EngineWorld world;
  const Engine engine = world.builder.build_hash_map<InodeIdV1, CountingValue>(4);
  const CountingValue first;
  // Inserting and then dropping the only reference gives back the last count. That asks the value
  // once and lists key 1.
  std::optional<Engine::Ref> kept = std::move(engine.try_insert(id(1), first, std::nullopt)).take_reference();
  ASSERT_TRUE(kept);
  kept.reset();
  // True only while the list is exactly key 1.
  const auto listed = [&] { return engine.lru_order() == std::vector<InodeIdV1>{id(1)}; };
  struct Step {
    const char* what;
    std::function<void()> run;
    int asked;
    bool listed;
  };
  // Lookups alone leave the count at 1. Each write hold adds one ask when its reference goes,
  // changed or not, while a lookup of the pinned value asks nothing. The list follows every flip
  // of dirty.
  const std::vector<Step> steps = {
      {"three lookups without a write", [&] { for (int i = 0; i < 3; ++i) (void)engine.get(id(1)); }, 1, true},
      {"a write hold that changes nothing", [&] { (void)engine.get(id(1))->write(); }, 2, true},
      {"made dirty", [&] { engine.get(id(1))->write()->dirty = true; }, 3, false},
      {"a lookup of the pinned value", [&] { (void)engine.get(id(1)); }, 3, false},
      {"made clean", [&] { engine.get(id(1))->write()->dirty = false; }, 4, true},
      {"made dirty again", [&] { engine.get(id(1))->write()->dirty = true; }, 5, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(*first.asked, step.asked);
    EXPECT_EQ(listed(), step.listed);
  }

  // Key 2's dirty value, never written through its lock, was last asked at no write holds; it is detached
  // while a reference holds the entry, and a clean value, also never written, fills the slot.
  const CountingValue pinned{true};
  (void)engine.try_insert(id(2), pinned, std::nullopt);
  // The outcome of the insertion above was released at once, which asked the dirty value its first
  // time. holder then keeps key 2 referenced while remove detaches its value.
  EXPECT_EQ(*pinned.asked, 1);
  std::optional<Engine::Ref> holder = engine.get(id(2));
  ASSERT_TRUE(engine.remove(id(2)));
  const CountingValue second;
  // The new value takes the slot while holder still refers to the detached entry.
  EXPECT_EQ(engine.try_insert(id(2), second, std::nullopt).kind(), TryInsertKind::Inserted);
  // Dropping holder asks the new clean value, which lists key 2. Key 1 stays off the list, dirty
  // since the last step.
  holder.reset();
  EXPECT_EQ(*second.asked, 1) << "the new value is asked, not the answer of the old one";
  EXPECT_EQ(engine.lru_order(), std::vector<InodeIdV1>{id(2)});
}

// References taken before the storage grows, and copies made after, give their counts back to their own
// entries however the maps moved them, in both storages (a count landing elsewhere shows in the list).
TEST(CacheEngineLru, ReferencesOutliveTheGrowthOfTheStorage) {
  EngineWorld world;
  constexpr std::uint64_t kKeys = 3000;
  // The capacity equals kKeys, so all 3000 keys fit without eviction while their references are
  // held.
  const HashEngine hash = world.hash_engine(kKeys);
  const PartEngine part = world.part_engine(kKeys);
  std::vector<HashRef> hash_refs;
  std::vector<PartRef> part_refs;
  // Spreads the partitioned keys over 97 partitions.
  const auto part_key = [](std::uint64_t key) { return pkey(key % 97, key); };
  hash_refs.push_back(put(hash, id(0), clean(1)));
  part_refs.push_back(put(part, part_key(0), clean(1)));
  // Copies are made before the other 2999 keys are put and again after, so key 0 ends up counting
  // three references: the vector's first entry and both copies.
  const HashRef early_copy = hash_refs.front();
  const PartRef early_part_copy = part_refs.front();
  for (std::uint64_t key = 1; key < kKeys; ++key) {
    hash_refs.push_back(put(hash, id(key), clean(1)));
    part_refs.push_back(put(part, part_key(key), clean(1)));
  }
  const HashRef late_copy = early_copy;
  const PartRef late_part_copy = early_part_copy;
  EXPECT_EQ(hash.entry_counts(id(0)), counts(3, 0, true, false, false));
  EXPECT_EQ(part.entry_counts(part_key(0)), counts(3, 0, true, false, false));

  std::vector<InodeIdV1> hash_order;
  std::vector<PartKey> part_order;
  // Releasing from 2999 down to 1 appends each key at the tail, so the list must come out in that
  // descending order. Key 0 stays held by its three references and off the list.
  for (std::uint64_t key = kKeys - 1; key > 0; --key) {
    hash_refs.pop_back();
    part_refs.pop_back();
    hash_order.push_back(id(key));
    part_order.push_back(part_key(key));
  }
  EXPECT_EQ(hash.lru_order(), hash_order);
  EXPECT_EQ(part.lru_order(), part_order);
  EXPECT_EQ(hash.entry_counts(id(0)), counts(3, 0, true, false, false));
  EXPECT_EQ(part.entry_counts(part_key(0)), counts(3, 0, true, false, false));
}

// Each case runs through both remove_if and remove. after_remove is checked with the holder still
// alive and after_holder_goes once it is gone; nullopt means the key has no entry.
TEST(CacheEngineRemove, RemovalOutcomes) {
  enum class Holder { None, Reference, Reservation };
  struct Case {
    const char* name;
    bool present;
    TestValue value;
    Holder holder;
    bool predicate;
    RemoveIfKind remove_if_outcome;
    bool remove_gives_value;
    std::optional<EntryCounts> after_remove;  // with the holder still there
    std::optional<EntryCounts> after_holder_goes;
  };
  const std::vector<Case> cases = {
      {"absent", false, clean(1), Holder::None, true, RemoveIfKind::NotFound, false, std::nullopt,
       std::nullopt},
      {"idle and clean", true, clean(1), Holder::None, true, RemoveIfKind::Removed, true, std::nullopt,
       std::nullopt},
      {"idle and clean, the predicate refuses", true, clean(1), Holder::None, false, RemoveIfKind::Kept, true,
       std::nullopt, std::nullopt},
      {"idle and dirty: removed at once, nothing left pinned", true, dirty(1), Holder::None, true,
       RemoveIfKind::Removed, true, std::nullopt, std::nullopt},
      {"referenced: remove detaches, the vacant entry is evicted later", true, clean(1), Holder::Reference,
       true, RemoveIfKind::Kept, true, counts(1, 0, false, false, false), counts(0, 0, false, true, true)},
      {"reserved: remove detaches, the vacant entry is evicted later", true, clean(1), Holder::Reservation,
       true, RemoveIfKind::Kept, true, counts(0, 1, false, false, false), counts(0, 0, false, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool conditional : {true, false}) {
      SCOPED_TRACE(conditional ? "remove_if" : "remove");
      EngineWorld world;
      HashEngine engine = world.hash_engine(4);
      std::optional<HashRef> reference;
      std::optional<HashReservation> reservation;
      // put leaves a reference. The Reservation case reserves the present key while that reference
      // is held, and every case but Reference then drops it, leaving the entry idle or only
      // reserved.
      if (c.present) {
        reference = put(engine, id(1), c.value);
        if (c.holder == Holder::Reservation) reservation = reserve_now(world, engine, id(1));
        if (c.holder != Holder::Reference) reference.reset();
      }
      // Only the Reference case keeps a value handle to compare against what remove returns.
      ValueHandle<TestValue> held_value = reference ? reference->value() : nullptr;
      if (conditional) {
        bool asked = false;
        const auto result = engine.remove_if(id(1), [&](const TestValue&) {
          asked = true;
          return c.predicate;
        });
        EXPECT_EQ(result.kind(), c.remove_if_outcome) << sollan_common::debug::debug(result);
        EXPECT_EQ(asked, c.present && c.holder == Holder::None)
            << "the predicate is asked only of idle entries";
        // NotFound and Kept leave the entry present exactly when it was before, and the holder
        // checks below are skipped for them.
        if (c.remove_if_outcome != RemoveIfKind::Removed) {
          EXPECT_EQ(engine.entry_counts(id(1)).has_value(), c.present);
          continue;
        }
        EXPECT_TRUE(result.value());
      } else {
        // Plain remove hands back the value handle whenever the key was present, even when a
        // holder still keeps the entry.
        const ValueHandle<TestValue> removed = engine.remove(id(1));
        EXPECT_EQ(static_cast<bool>(removed), c.remove_gives_value);
        if (held_value) {
          EXPECT_EQ(removed, held_value) << "the holder keeps the detached value";
        }
      }
      // With a holder left, the entry stays counted after removal. Once the holder goes, it is
      // left vacant with no counts, the same as a dropped reservation leaves, to be evicted later.
      EXPECT_EQ(engine.entry_counts(id(1)), c.after_remove);
      reference.reset();
      reservation.reset();
      EXPECT_EQ(engine.entry_counts(id(1)), c.after_holder_goes);
    }
  }
}

// A holder may keep its value's write lock while it calls the engine; a conditional removal of that entry
// must neither wait for the lock nor take the value from the holder.
TEST(CacheEngineRemove, ConditionalRemovalOfAHeldEntryKeepsItWithoutLockingIt) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(4);
  HashRef reference = put(engine, id(1), clean(1));
  {
    // The write guard stays alive across remove_if. The held entry is kept without the guard being
    // waited on, otherwise the call would never return here.
    auto writing = reference.write();
    writing->version = 2;
    const auto result = engine.remove_if(id(1), [](const TestValue&) { return true; });
    EXPECT_EQ(result.kind(), RemoveIfKind::Kept);
  }
  // Only the test's reference is counted once the outcome and the guard are gone, and get still
  // returns the same value handle.
  EXPECT_EQ(engine.entry_counts(id(1)), counts(1, 0, true, false, false));
  EXPECT_EQ(engine.get(id(1))->value(), reference.value());
}

TEST(CacheEngineRemove, LogsTheRemovalOfAnIdleEntry) {
  LogCapture log("ostrel_client::cache::engine=trace");
  EngineWorld world;
  HashEngine engine = world.hash_engine(4);
  // An idle entry is removed at once: it leaves the list and exactly one removal line is logged.
  put_idle(engine, id(1), clean(1));
  EXPECT_TRUE(engine.remove(id(1)));
  EXPECT_EQ(engine.lru_order(), std::vector<InodeIdV1>{});
  EXPECT_EQ(log.messages("ostrel_client::cache::engine"),
            std::vector<std::string>{"Removing entry InodeId(0x1) from cache"});
}

}  // namespace
}  // namespace ostrel_client::cache::engine
