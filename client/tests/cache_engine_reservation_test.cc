// Reservations of the cache engine: what they take, how they wait for room and what ends the wait, the
// request for a flush, and the log lines of a full engine.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cache_engine_fixture.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"

namespace ostrel_client::cache::engine {
namespace {

using namespace testing;
using ostrel_test_support::drain;
using sollan_common::log::LogCapture;

std::vector<InodeIdV1> ids(std::initializer_list<std::uint64_t> values) {
  std::vector<InodeIdV1> keys;
  for (std::uint64_t value : values) keys.push_back(id(value));
  return keys;
}

TEST(CacheEngineReserve, WhatAReservationTakes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> present;  // idle and clean, released in this order
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> present_after;  // ascending
    std::vector<std::pair<std::uint64_t, EntryCounts>> counts_after;
  };
  const std::vector<Case> cases = {
      {"nothing, on a full engine", {1, 2}, {}, {1, 2}, {{1, counts(0, 0, true, true, true)}}},
      {"a present key in a full engine, without evicting",
       {1, 2},
       {2},
       {1, 2},
       {{2, counts(0, 1, true, false, false)}, {1, counts(0, 0, true, true, true)}}},
      {"one key listed twice: two reservations of one entry",
       {},
       {3, 3},
       {3},
       {{3, counts(0, 2, false, false, false)}}},
      {"absent keys evict the entries released first",
       {1, 2},
       {4, 5},
       {4, 5},
       {{4, counts(0, 1, false, false, false)}, {5, counts(0, 1, false, false, false)}}},
      {"a present key is not evicted to make room for its neighbours",
       {1, 2},
       {1, 5},
       {1, 5},
       {{1, counts(0, 1, true, false, false)}, {5, counts(0, 1, false, false, false)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    HashEngine engine = world.hash_engine(2);
    for (std::uint64_t key : c.present) put_idle(engine, id(key), clean(1));
    std::vector<InodeIdV1> keys;
    for (std::uint64_t key : c.keys) keys.push_back(id(key));
    auto probe = world.start(engine.reserve_many(keys));
    world.drain();
    EXPECT_TRUE(probe->done && probe->value && *probe->value) << "reserved at once";
    if (!probe->done || !probe->value || !*probe->value) continue;
    const std::vector<HashReservation>& reservations = **probe->value;
    EXPECT_EQ(reservations.size(), keys.size());
    for (std::size_t i = 0; i < std::min(keys.size(), reservations.size()); ++i)
      EXPECT_EQ(reservations[i].key(), keys[i]) << "in key order";
    std::vector<std::uint64_t> present;
    for (const auto& [key, counts] : engine.all_entry_counts()) present.push_back(key.value);
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, c.present_after);
    for (const auto& [key, expected] : c.counts_after)
      EXPECT_EQ(engine.entry_counts(id(key)), expected) << key;
  }
}

// Past a few dozen keys, repeated keys and the list nodes of present keys are found through hash sets
// instead of scans; a request takes the same as a short one would.
TEST(CacheEngineReserve, ManyKeysTakeWhatFewKeysTake) {
  struct Case {
    const char* name;
    std::uint64_t absent;  // new keys, the first one listed twice
    bool served;
  };
  const std::vector<Case> cases = {
      {"the room comes from the listed entries that are not asked for", 20, true},
      {"one new key more than can be evicted: it waits, evicting nothing", 21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    HashEngine engine = world.hash_engine(40);
    for (std::uint64_t key = 1; key <= 40; ++key) put_idle(engine, id(key), clean(1));
    std::vector<InodeIdV1> keys;
    for (std::uint64_t key = 1; key <= 20; ++key) keys.insert(keys.end(), {id(key), id(key)});
    for (std::uint64_t key = 101; key < 101 + c.absent; ++key) keys.push_back(id(key));
    keys.push_back(id(101));
    auto probe = world.start(engine.reserve_many(keys));
    world.drain();
    if (!c.served) {
      EXPECT_FALSE(probe->done);
      EXPECT_EQ(engine.lru_order().size(), 40u);
      probe->cancel();
      world.drain();
      continue;
    }
    EXPECT_TRUE(probe->done && probe->value && *probe->value) << "reserved at once";
    if (!probe->done || !probe->value || !*probe->value) continue;
    EXPECT_EQ((*probe->value)->size(), keys.size());
    EXPECT_EQ(engine.entry_count(), 40u);
    EXPECT_TRUE(engine.lru_order().empty());
    EXPECT_EQ(engine.entry_counts(id(1)), counts(0, 2, true, false, false));
    EXPECT_EQ(engine.entry_counts(id(20)), counts(0, 2, true, false, false));
    EXPECT_EQ(engine.entry_counts(id(21)), std::nullopt) << "released first of those not asked for";
    EXPECT_EQ(engine.entry_counts(id(40)), std::nullopt);
    EXPECT_EQ(engine.entry_counts(id(101)), counts(0, 2, false, false, false));
    EXPECT_EQ(engine.entry_counts(id(120)), counts(0, 1, false, false, false));
  }
}

// A full engine of entries that others hold: the reservation asks for a flush, waits, and is served by
// whatever puts an entry on the eviction list, and by nothing else.
TEST(CacheEngineReserve, WaitEndsWhenAnEntryBecomesEvictable) {
  struct Case {
    const char* name;
    bool dirty;             // of entry 1, the one the test lets go
    bool hold_reservation;  // entry 1 is held by a reservation instead of a reference
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"a reference of a clean entry goes", false, false, true},
      {"a reservation goes, leaving a vacant entry", false, true, true},
      {"a reference of a dirty entry goes: the entry stays pinned", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    HashEngine engine = world.hash_engine(2);
    std::optional<HashRef> first;
    std::optional<HashReservation> first_reservation;
    if (c.hold_reservation) {
      first_reservation = reserve_now(world, engine, id(1));
    } else {
      first = put(engine, id(1), c.dirty ? dirty(1) : clean(1));
    }
    HashRef second = put(engine, id(2), clean(1));
    auto flush = world.start(sollan_common::async::wait(engine.request_sync_notified()));
    auto waiter = world.start(engine.reserve_one(id(3)));
    world.drain();
    EXPECT_FALSE(waiter->done);
    EXPECT_TRUE(flush->done) << "a failed attempt asks for a flush";
    EXPECT_EQ(engine.entry_count(), 2u) << "a waiting reservation holds nothing";

    first.reset();
    first_reservation.reset();
    world.drain();
    EXPECT_EQ(waiter->done.load(), c.wakes);
    if (c.wakes) {
      EXPECT_TRUE(waiter->value && *waiter->value);
      if (!waiter->value || !*waiter->value) continue;
      EXPECT_EQ((*waiter->value)->key(), id(3));
      EXPECT_FALSE(engine.entry_counts(id(1))) << "the entry let go was evicted for it";
    } else {
      // The flush makes the entry clean through a reference; its release lists it and serves the waiter.
      engine.get(id(1))->write()->dirty = false;
      world.drain();
      EXPECT_TRUE(waiter->done);
    }
  }
}

TEST(CacheEngineReserve, FullEngineLogLines) {
  LogCapture log("ostrel_client::cache::engine=trace");
  EngineWorld world;
  HashEngine engine = world.hash_engine(2);
  HashRef first = put(engine, id(1), dirty(1));
  HashReservation second = reserve_now(world, engine, id(2));
  log.clear();
  auto waiter = world.start(engine.reserve_one(id(3)));
  world.drain();
  EXPECT_EQ(
      log.messages("ostrel_client::cache::engine"),
      (std::vector<std::string>{
          "[CACHE DEBUG] Cache is full! len=2, capacity=2, on_lru=0. Attempting eviction for "
          "key=InodeId(0x3), "
          "value=None",
          "[CACHE DEBUG] EVICTION FAILED! Still have 2 entries, 0 on LRU (nothing evictable). Waiting for "
          "sync/cleanup.",
          "[CACHE DEBUG] Cache is full! len=2, capacity=2, on_lru=0. Eviction failed because of 1 reserved, "
          "1 "
          "referenced, 2 unevictable, 2 total",
      }));
  waiter->cancel();
  world.drain();
}

// Two writers each need two new entries of an engine that holds two. A waiting writer holds nothing, so
// the one that finds room takes all it needs, finishes, and lets the other through; a writer that kept
// part of its keys while it waited would leave both stuck with one entry each.
TEST(CacheEngineReserve, ReserveManyIsAllOrNothing) {
  EngineWorld world;
  boost::asio::io_context other;
  HashEngine engine = world.hash_engine(2);
  std::optional<HashRef> occupant = put(engine, id(1), clean(1));

  auto first_writer = world.start(engine.reserve_many(ids({10, 11})));
  world.drain();
  ASSERT_FALSE(first_writer->done);
  EXPECT_EQ(engine.entry_count(), 1u) << "the waiting writer holds nothing";

  // The occupant goes; a second writer runs on another thread before the first one is woken.
  occupant.reset();
  auto second_writer = ostrel_test_support::start(other, engine.reserve_many(ids({20, 21})));
  drain(other);
  world.drain();
  ASSERT_TRUE(second_writer->done) << "the second writer found room for both its keys";
  ASSERT_TRUE(*second_writer->value);
  EXPECT_FALSE(first_writer->done);

  (*second_writer->value)->clear();  // it inserts nothing and lets its reservations go
  world.drain();
  ASSERT_TRUE(first_writer->done);
  ASSERT_TRUE(*first_writer->value);
  EXPECT_EQ((*first_writer->value)->size(), 2u);
}

TEST(CacheEngineReserve, MoreNewEntriesThanTheCapacityFailAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"three new keys", {3, 4, 5}, "Cannot reserve 3 new cache entries: the cache holds at most 2"},
      {"a present key needs no room", {1, 4, 5}, std::nullopt},
      {"a key listed twice needs one entry", {4, 4, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    HashEngine engine = world.hash_engine(2);
    HashRef held = put(engine, id(1), clean(1));
    std::vector<InodeIdV1> keys;
    for (std::uint64_t key : c.keys) keys.push_back(id(key));
    auto probe = world.start(engine.reserve_many(keys));
    world.drain();
    if (c.error) {
      EXPECT_TRUE(probe->done && probe->value && !*probe->value) << "refused at once";
      if (!probe->done || !probe->value || *probe->value) continue;
      EXPECT_EQ(probe->value->error(), err::FileError::generic_failure(*c.error));
      EXPECT_EQ(engine.entry_count(), 1u);
    } else {
      EXPECT_FALSE(probe->done) << "it waits for the held entry";
      probe->cancel();
      world.drain();
      EXPECT_TRUE(probe->cancelled);
    }
  }
}

TEST(CacheEngineReserve, FailedFileSystemEndsTheWaitWithItsFailure) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(1);
  HashRef held = put(engine, id(1), dirty(1));
  auto waiting = world.start(engine.reserve_many(ids({2})));
  world.drain();
  ASSERT_FALSE(waiting->done);

  world.status.first.mark_failed("Transaction task failed: Timeout");
  world.drain();
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(*waiting->value);
  const auto failure =
      err::FileError::generic_failure("Filesystem is FAILED: Transaction task failed: Timeout");
  EXPECT_EQ(waiting->value->error(), failure);

  auto later = world.start(engine.reserve_one(id(3)));
  world.drain();
  ASSERT_TRUE(later->done) << "a wait that begins after the failure ends at once";
  EXPECT_EQ(later->value->error(), failure);

  auto present = world.start(engine.reserve_one(id(1)));
  world.drain();
  ASSERT_TRUE(present->done);
  EXPECT_TRUE(*present->value) << "a reservation that needs no wait is still granted";
}

// Only a request for a flush made after registering reaches a waiter; nothing is stored for later ones.
TEST(CacheEngineReserve, FlushRequestsWakeOnlyCurrentWaiters) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(1);
  HashRef held = put(engine, id(1), clean(1));
  auto before = world.start(sollan_common::async::wait(engine.request_sync_notified()));
  EXPECT_EQ(engine.try_insert(id(2), clean(1), std::nullopt).kind(), TryInsertKind::NoSpace);
  auto after = world.start(sollan_common::async::wait(engine.request_sync_notified()));
  world.drain();
  EXPECT_TRUE(before->done);
  EXPECT_FALSE(after->done);

  auto waiter = world.start(engine.reserve_one(id(2)));
  world.drain();
  EXPECT_TRUE(after->done) << "the next failed attempt asks again";
  waiter->cancel();
  world.drain();
  EXPECT_TRUE(waiter->cancelled);
}

TEST(CacheEngineReserve, CancelledWaitLeavesNothingBehind) {
  EngineWorld world;
  HashEngine engine = world.hash_engine(2);
  std::optional<HashRef> held = put(engine, id(1), clean(1));
  auto waiter = world.start(engine.reserve_many(ids({2, 3})));
  world.drain();
  waiter->cancel();
  world.drain();
  EXPECT_TRUE(waiter->cancelled);
  held.reset();
  world.drain();
  EXPECT_EQ(engine.entry_count(), 1u);
  EXPECT_EQ(engine.entry_counts(id(1)), counts(0, 0, true, true, true));
}

}  // namespace
}  // namespace ostrel_client::cache::engine
