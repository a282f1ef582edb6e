// Insertions and lookups of the cache engine: where room comes from, the overwrite rule, what each outcome
// carries, and the texts by which references and outcomes print.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache_engine_fixture.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::engine {
namespace {

using namespace testing;
using sollan_common::debug::debug;

// Each case builds a fresh one of these. The engine is built from world, so world must stay
// declared first, because members initialize in declaration order. A capacity of 2 lets two
// entries fill the engine. held keeps references alive, which keeps those entries off the eviction
// list. reservation is handed to the insertion only when the case asks for it.
struct InsertWorld {
  EngineWorld world;
  HashEngine engine = world.hash_engine(2);
  std::vector<HashRef> held;
  std::optional<HashReservation> reservation;
};

// One row of the table below. setup runs on a fresh InsertWorld, then key and offered go to
// try_insert, and the remaining fields are what the engine must show afterwards.
// cached_version_after is read through the outcome's reference, so it is unused for NoSpace, which
// carries none.
struct InsertCase {
  const char* name;
  std::function<void(InsertWorld&)> setup;
  std::uint64_t key;
  TestValue offered;
  bool with_reservation;
  TryInsertKind expected;
  std::uint64_t cached_version_after;
  std::vector<std::uint64_t> present_after;  // ascending
  std::vector<std::uint64_t> lru_after;      // head first, with the outcome's reference still held
  // Whether the insertion woke the waiter on request_sync_notified, which the loop starts before
  // inserting.
  bool flush_asked;
};

// Keys of every entry the engine holds, sorted so the order of all_entry_counts never matters;
// present_after is written ascending to match.
std::vector<std::uint64_t> present_ids(const HashEngine& engine) {
  std::vector<std::uint64_t> ids;
  for (const auto& [key, counts] : engine.all_entry_counts()) ids.push_back(key.value);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Keys on the eviction list in the engine's own order, head first. Unlike present_ids this is not
// sorted, because the order itself is what the cases check.
std::vector<std::uint64_t> lru_ids(const HashEngine& engine) {
  std::vector<std::uint64_t> ids;
  for (const auto& key : engine.lru_order()) ids.push_back(key.value);
  return ids;
}

TEST(CacheEngineInsert, RoomAndOverwriteRules) {
  const std::vector<InsertCase> cases = {
      {"an absent key is stored while there is room",
       [](InsertWorld&) {},
       1,
       clean(1),
       false,
       TryInsertKind::Inserted,
       1,
       {1},
       {},
       false},
      {"a full engine evicts the entry released first",
       [](InsertWorld& w) {
         // put_idle releases each entry at once, so 1 joins the list before 2 and is the head.
         // Inserting 3 evicts it, and 3 stays off the list because the outcome still references
         // it, which leaves the list as {2}.
         put_idle(w.engine, id(1), clean(1));
         put_idle(w.engine, id(2), clean(1));
       },
       3,
       clean(1),
       false,
       TryInsertKind::Inserted,
       1,
       {2, 3},
       {2},
       false},
      {"a full engine of referenced entries has no space and asks for a flush",
       [](InsertWorld& w) {
         // Both entries stay referenced through held, so the list is empty and nothing can be
         // evicted. The insertion fails with NoSpace and wakes the flush waiter.
         w.held.push_back(put(w.engine, id(1), clean(1)));
         w.held.push_back(put(w.engine, id(2), clean(1)));
       },
       3,
       clean(1),
       false,
       TryInsertKind::NoSpace,
       0,
       {1, 2},
       {},
       true},
      {"a present key needs no room although nothing is evictable",
       [](InsertWorld& w) {
         // The same full engine as above, but key 1 is already present, so its value is replaced
         // in place and version 2 is read back.
         w.held.push_back(put(w.engine, id(1), clean(1)));
         w.held.push_back(put(w.engine, id(2), clean(1)));
       },
       1,
       clean(2),
       false,
       TryInsertKind::Replaced,
       2,
       {1, 2},
       {},
       false},
      {"a present key at the head of the list is not evicted to make room for itself",
       [](InsertWorld& w) {
         // Key 1 is the head of the list, and the offered version 3 is below its cached 5. The
         // rejection keeps the entry, and the outcome's reference takes it off the list, leaving
         // {2}.
         put_idle(w.engine, id(1), clean(5));
         put_idle(w.engine, id(2), clean(1));
       },
       1,
       clean(3),
       false,
       TryInsertKind::OverwriteRejected,
       5,
       {1, 2},
       {2},
       false},
      {"an older value is rejected",
       [](InsertWorld& w) { put_idle(w.engine, id(1), clean(5)); },
       1,
       clean(3),
       false,
       TryInsertKind::OverwriteRejected,
       5,
       {1},
       {},
       false},
      {"an equal version is rejected",
       [](InsertWorld& w) { put_idle(w.engine, id(1), clean(5)); },
       1,
       clean(5),
       false,
       TryInsertKind::OverwriteRejected,
       5,
       {1},
       {},
       false},
      {"a reservation fills its vacant entry",
       [](InsertWorld& w) { w.reservation = reserve_now(w.world, w.engine, id(1)); },
       1,
       clean(1),
       true,
       TryInsertKind::Inserted,
       1,
       {1},
       {},
       false},
      {"a reservation never needs room",
       [](InsertWorld& w) {
         // The reservation is taken first, so its vacant entry for 3 and the referenced 1 fill the
         // capacity of 2. Filling the reserved entry still succeeds without evicting.
         w.reservation = reserve_now(w.world, w.engine, id(3));
         w.held.push_back(put(w.engine, id(1), clean(1)));
       },
       3,
       clean(1),
       true,
       TryInsertKind::Inserted,
       1,
       {1, 3},
       {},
       false},
      {"a reservation of a present value meets the overwrite rule",
       [](InsertWorld& w) {
         // Reserving a key whose value is present does not bypass the rule: the offered 3 against
         // the cached 4 is rejected.
         put_idle(w.engine, id(1), clean(4));
         w.reservation = reserve_now(w.world, w.engine, id(1));
       },
       1,
       clean(3),
       true,
       TryInsertKind::OverwriteRejected,
       4,
       {1},
       {},
       false},
      {"an insertion without reservation fills the slot that another task reserved",
       [](InsertWorld& w) { w.reservation = reserve_now(w.world, w.engine, id(1)); },
       1,
       clean(1),
       false,
       TryInsertKind::Inserted,
       1,
       {1},
       {},
       false},
  };
  // Each case gets a fresh world, so references and reservations from one case cannot leak into
  // the next.
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    InsertWorld w;
    c.setup(w);
    // The flush waiter is started and the world drained before the insertion, so any request the
    // insertion makes is seen. The drain after the insertion lets the waiter finish before done is
    // read.
    auto flush = w.world.start(sollan_common::async::wait(w.engine.request_sync_notified()));
    w.world.drain();

    // Only cases with with_reservation hand the reservation to try_insert. The others leave it in
    // w, where it stays counted while the insertion runs.
    std::optional<HashReservation> reservation;
    if (c.with_reservation) reservation = std::move(w.reservation);
    auto result = w.engine.try_insert(id(c.key), c.offered, std::move(reservation));
    w.world.drain();

    EXPECT_EQ(result.kind(), c.expected) << debug(result);
    // NoSpace is the only outcome without a reference; every other kind refers to the key. For a
    // rejection the version read is the cached one, not the offered one.
    if (c.expected == TryInsertKind::NoSpace) {
      EXPECT_EQ(result.reference(), nullptr);
    } else {
      EXPECT_NE(result.reference(), nullptr);
      if (result.reference() != nullptr) {
        EXPECT_EQ(result.reference()->key(), id(c.key));
        EXPECT_EQ(result.reference()->read()->version, c.cached_version_after);
      }
    }
    EXPECT_EQ(present_ids(w.engine), c.present_after);
    EXPECT_EQ(lru_ids(w.engine), c.lru_after);
    EXPECT_EQ(flush->done.load(), c.flush_asked);
    // A rejected insertion hands the offered value back unchanged.
    if (c.expected == TryInsertKind::OverwriteRejected) {
      EXPECT_EQ(result.rejected_value(), std::optional(c.offered));
    }
    if (c.with_reservation) {
      // Whatever the outcome, a reservation passed in is used up, so the key's reservation count
      // drops to 0.
      EXPECT_EQ(w.engine.entry_counts(id(c.key))->reservations, 0u) << "the reservation is consumed";
    }
  }
}

// Replacement writes the new value into the existing handle rather than swapping in a new one, so
// the reference taken before sees version 2. The two counted references are earlier and the
// outcome's.
TEST(CacheEngineInsert, ReplacedKeepsTheValueHandleSoEarlierReferencesSeeTheNewValue) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(4);
  HashRef earlier = put(engine, id(1), clean(1));
  auto result = engine.try_insert(id(1), clean(2), std::nullopt);
  ASSERT_EQ(result.kind(), TryInsertKind::Replaced);
  EXPECT_EQ(result.replaced_value(), earlier.value());
  EXPECT_EQ(result.reference()->value(), earlier.value());
  EXPECT_EQ(earlier.read()->version, 2u);
  EXPECT_EQ(engine.entry_counts(id(1)), counts(2, 0, true, false, false));
}

// Inserting without the reservation fills the slot but leaves the reservation counted. When its
// holder later inserts through it, the cached 5 rejects the offered 3 and the reservation is
// consumed. The first outcome is released at the end of its block, so only the second outcome's
// reference is counted at the end.
TEST(CacheEngineInsert, AnotherTasksReservationStaysCountedAndItsInsertionMeetsTheRule) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(4);
  HashReservation reservation = reserve_now(world, engine, id(1));
  {
    auto first = engine.try_insert(id(1), clean(5), std::nullopt);
    ASSERT_EQ(first.kind(), TryInsertKind::Inserted);
    EXPECT_EQ(engine.entry_counts(id(1)), counts(1, 1, true, false, false));
  }
  auto second = engine.try_insert(id(1), clean(3), std::move(reservation));
  EXPECT_EQ(second.kind(), TryInsertKind::OverwriteRejected);
  EXPECT_EQ(engine.entry_counts(id(1)), counts(1, 0, true, false, false));
}

// Lookups that may insert: when the producer runs, what a given reservation becomes, and the outcome.
TEST(CacheEngineInsert, LookupsThatMayInsert) {
  // The four ways the cases call the lookups: get_or_try_insert_with, and get_if_valid_or_insert
  // with no validity test, with one that accepts any value, and with one that refuses any value.
  enum class Op { GetOrTryInsertWith, GetIfValidNoTest, GetIfValidAccepting, GetIfValidRefusing };
  struct Case {
    const char* name;
    Op op;
    std::optional<TestValue> cached;  // none: reserved and vacant
    TestValue produced;
    TryInsertKind expected;
    bool producer_called;
    std::uint64_t version_after;
  };
  const std::vector<Case> cases = {
      {"present: found, producer not called", Op::GetOrTryInsertWith, clean(1), clean(9),
       TryInsertKind::Found, false, 1},
      {"reserved and vacant: the producer's value fills it", Op::GetOrTryInsertWith, std::nullopt, clean(9),
       TryInsertKind::Inserted, true, 9},
      {"no validity test: any present value is found", Op::GetIfValidNoTest, clean(1), clean(9),
       TryInsertKind::Found, false, 1},
      {"a valid value is found", Op::GetIfValidAccepting, clean(1), clean(9), TryInsertKind::Found, false, 1},
      {"an invalid value meets a newer one: replaced", Op::GetIfValidRefusing, clean(1), clean(9),
       TryInsertKind::Replaced, true, 9},
      {"an invalid value meets an older one: kept", Op::GetIfValidRefusing, clean(5), clean(2),
       TryInsertKind::OverwriteRejected, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    HashEngine engine = world.hash_engine(2);
    if (c.cached) put_idle(engine, id(1), *c.cached);
    // Every case passes a reservation for key 1 to the lookup, whether or not a value is cached.
    std::optional<HashReservation> reservation = reserve_now(world, engine, id(1));
    bool called = false;
    auto producer = [&] {
      called = true;
      return c.produced;
    };
    // The lambda is called at once so that result can be initialized from a switch. The throw
    // after it is reached only for an Op value outside the four listed.
    auto result = [&] {
      switch (c.op) {
        case Op::GetOrTryInsertWith:
          return engine.get_or_try_insert_with(id(1), std::move(reservation), producer);
        case Op::GetIfValidNoTest:
          return engine.get_if_valid_or_insert(id(1), std::move(reservation), producer);
        case Op::GetIfValidAccepting:
          return engine.get_if_valid_or_insert(id(1), std::move(reservation), producer,
                                               [](const TestValue&) { return true; });
        case Op::GetIfValidRefusing:
          return engine.get_if_valid_or_insert(id(1), std::move(reservation), producer,
                                               [](const TestValue&) { return false; });
      }
      throw std::logic_error("unknown op");
    }();
    EXPECT_EQ(result.kind(), c.expected) << debug(result);
    EXPECT_EQ(called, c.producer_called);
    // When the producer ran, the version shows whether its value was taken: 9 for Inserted and
    // Replaced, and the cached 5 when the produced 2 was rejected.
    EXPECT_EQ(result.reference()->read()->version, c.version_after);
    EXPECT_EQ(engine.entry_counts(id(1)), counts(1, 0, true, false, false))
        << "one reference, and the reservation consumed by whichever step used it";
  }
}

// A value that fails the validity test sits under a present key: replacing it needs no room, even in a
// full engine with nothing evictable.
TEST(CacheEngineInsert, RefusedValueIsReplacedInAFullEngineWithNothingEvictable) {
  // Capacity 2 with both keys referenced leaves nothing evictable. The validity test refuses
  // version 1, the producer offers 2, and the replacement lands in the handle that stale still
  // holds. The two references counted are stale and the outcome's.
  EngineWorld world;
  HashEngine engine = world.hash_engine(2);
  HashRef stale = put(engine, id(1), clean(1));
  HashRef other = put(engine, id(2), clean(1));
  auto result = engine.get_if_valid_or_insert(
      id(1), std::nullopt, [] { return clean(2); },
      [](const TestValue& value) { return value.version >= 2; });
  EXPECT_EQ(result.kind(), TryInsertKind::Replaced) << debug(result);
  EXPECT_EQ(stale.read()->version, 2u);
  EXPECT_EQ(engine.entry_counts(id(1)), counts(2, 0, true, false, false));
}

TEST(CacheEngineInsert, GetCountsAReferenceOnlyForAFilledEntry) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(4);
  HashReservation reservation = reserve_now(world, engine, id(1));
  put_idle(engine, id(2), clean(1));
  // A reserved but vacant entry yields no reference, and its counts stay at one reservation and no
  // reference.
  EXPECT_FALSE(engine.get(id(1)));
  EXPECT_EQ(engine.entry_counts(id(1)), counts(0, 1, false, false, false));
  // An absent key yields nothing either. Key 2, put idle, shows the counts of an idle entry.
  EXPECT_FALSE(engine.get(id(3)));
  EXPECT_EQ(engine.entry_counts(id(2)), counts(0, 0, true, true, true));
  {
    auto reference = engine.get(id(2));
    ASSERT_TRUE(reference);
    EXPECT_EQ(engine.entry_counts(id(2)), counts(1, 0, true, false, false));
    // A copy adds a count. Moving the optional's reference into moved transfers that count instead
    // of adding one, so two remain.
    HashRef copy = *reference;
    HashRef moved = std::move(*reference);
    EXPECT_EQ(engine.entry_counts(id(2)), counts(2, 0, true, false, false))
        << "a copy counts, a move does not";
  }
  // Leaving the block drops both references, which returns key 2 to its idle counts.
  EXPECT_EQ(engine.entry_counts(id(2)), counts(0, 0, true, true, true));
}

TEST(CacheEngineInsert, DebugTexts) {
  EngineWorld world;
  // Capacity 1 together with the held reference to key 0x2a makes any other key fail with NoSpace
  // below.
  HashEngine engine = world.hash_engine(1);
  HashRef reference = put(engine, id(0x2a), clean(7));
  EXPECT_EQ(
      debug(reference),
      "CacheRef { key: InodeId(0x2a), value: RwLock { data: TestValue { version: 7, dirty: false } } }");
  {
    auto write = reference.write();
    // While the write guard is alive, the value prints as <locked> instead of being read.
    EXPECT_EQ(debug(reference), "CacheRef { key: InodeId(0x2a), value: RwLock { data: <locked> } }");
  }
  EXPECT_EQ(debug(engine.try_insert(id(1), clean(1), std::nullopt)), "NoSpace");
  EXPECT_EQ(debug(engine.get_or_try_insert_with(id(0x2a), std::nullopt, [] { return clean(0); })),
            "Found(CacheRef { key: InodeId(0x2a), value: RwLock { data: TestValue { version: 7, dirty: false "
            "} } })");
  // Both parts print version 8 because the replaced value is the same handle the reference now
  // reads.
  EXPECT_EQ(debug(engine.try_insert(id(0x2a), clean(8), std::nullopt)),
            "Replaced(CacheRef { key: InodeId(0x2a), value: RwLock { data: TestValue { version: 8, dirty: "
            "false } } }, "
            "RwLock { data: TestValue { version: 8, dirty: false } })");
  // The rejection prints the cached clean version 8 beside the offered dirty version 3.
  EXPECT_EQ(
      debug(engine.try_insert(id(0x2a), dirty(3), std::nullopt)),
      "OverwriteRejected(CacheRef { key: InodeId(0x2a), value: RwLock { data: TestValue { version: 8, dirty: "
      "false } } }, TestValue { version: 3, dirty: true })");
  // A second engine with nothing held, so the insertion has room.
  HashEngine empty = world.hash_engine(1);
  EXPECT_EQ(debug(empty.try_insert(id(3), clean(1), std::nullopt)),
            "Inserted(CacheRef { key: InodeId(0x3), value: RwLock { data: TestValue { version: 1, dirty: "
            "false } } })");
  EXPECT_EQ(debug(pkey(5, 9)), "InodePartition { inode_id: InodeId(0x5), key: 9 }");
}

// A reservation handed over with a different key panics with a message specific to each call. That
// panic leaves the engine's lock poisoned, so even a plain get of the reserved key panics
// afterwards.
TEST(CacheEngineInsert, ReservationForAnotherKeyStopsTheTaskAndPoisonsTheEngine) {
  struct Case {
    const char* name;
    std::function<void(const HashEngine&, HashReservation)> misuse;
    const char* panic;
  };
  const std::vector<Case> cases = {
      {"insertion",
       [](const HashEngine& engine, HashReservation reservation) {
         (void)engine.try_insert(id(2), clean(1), std::move(reservation));
       },
       "assertion `left == right` failed: Reservation key does not match key being inserted\n"
       "  left: InodeId(0x1)\n right: InodeId(0x2)"},
      {"lookup",
       [](const HashEngine& engine, HashReservation reservation) {
         (void)engine.get_or_try_insert_with(id(2), std::move(reservation), [] { return clean(1); });
       },
       "assertion `left == right` failed: Reservation key does not match key being retrieved: InodeId(0x1) "
       "!= "
       "InodeId(0x2)\n  left: InodeId(0x1)\n right: InodeId(0x2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    HashEngine engine = world.hash_engine(4);
    try {
      c.misuse(engine, reserve_now(world, engine, id(1)));
      FAIL() << "no panic";
    } catch (const sollan_common::Panic& panic) {
      EXPECT_STREQ(panic.what(), c.panic);
    }
    try {
      (void)engine.get(id(1));
      FAIL() << "no panic";
    } catch (const sollan_common::Panic& panic) {
      EXPECT_STREQ(panic.what(), "Mutex is poisoned — a thread panicked while holding the lock");
    }
  }
}

TEST(CacheEngineInsertDeathTest, DroppingAReferenceOfAPoisonedEngineLogsAndAborts) {
  // The threadsafe style runs the death statement in a re-executed child process, which is why the
  // logger is installed inside the statement, where it writes to the child's stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After the mismatched reservation poisons the engine, giving back the held reference to key 3
  // logs the poisoned lock and aborts instead of returning.
  EXPECT_DEATH(
      {
        sollan_common::log::install_stderr_logger("error");
        EngineWorld world;
        HashEngine engine = world.hash_engine(4);
        std::optional<HashRef> reference = put(engine, id(3), clean(1));
        HashReservation reservation = reserve_now(world, engine, id(1));
        try {
          (void)engine.try_insert(id(2), clean(1), std::move(reservation));
        } catch (const sollan_common::Panic&) {
        }
        reference.reset();
      },
      "Mutex is poisoned");
}

}  // namespace
}  // namespace ostrel_client::cache::engine
