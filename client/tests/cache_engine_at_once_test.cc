// Reads of the cache engine that never wait: what they answer, how they leave the eviction list (as a
// reference taken and given back would), and that a busy or poisoned lock is a refusal, not a wait.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache_engine_fixture.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::engine {
namespace {

using namespace testing;

std::vector<std::uint64_t> lru_ids(const HashEngine& engine) {
  std::vector<std::uint64_t> ids;
  for (const auto& key : engine.lru_order()) ids.push_back(key.value);
  return ids;
}

std::optional<TestValue> any_value(const TestValue& value) { return value; }

// Keys 1 to 3 idle and clean (listed in that order), 4 held by a reference, 5 idle and dirty (pinned),
// 6 reserved and vacant; capacity 8.
struct Scene {
  EngineWorld world;
  HashEngine engine = world.hash_engine(8);
  std::optional<HashRef> held;
  std::optional<HashReservation> reservation;

  Scene() {
    for (std::uint64_t key = 1; key <= 3; ++key) put_idle(engine, id(key), clean(key));
    held.emplace(put(engine, id(4), clean(4)));
    put_idle(engine, id(5), dirty(5));
    reservation.emplace(reserve_now(world, engine, id(6)));
  }
};

struct Look {
  std::optional<TestValue> answer;
  std::vector<std::uint64_t> lru;
  std::vector<std::optional<EntryCounts>> counts;
};

Look look(const Scene& scene, std::optional<TestValue> answer) {
  Look seen{answer, lru_ids(scene.engine), {}};
  for (std::uint64_t key = 1; key <= 7; ++key) seen.counts.push_back(scene.engine.entry_counts(id(key)));
  return seen;
}

// A hit leaves the engine as `get` followed by the reference's release does; a miss leaves it untouched.
TEST(CacheEngineAtOnce, AHitMovesTheListAsAReferenceTakenAndGivenBackWould) {
  struct Case {
    std::uint64_t key;
    std::optional<TestValue> answer;
    std::vector<std::uint64_t> lru;
  };
  const std::vector<Case> cases = {
      {1, clean(1), {2, 3, 1}},  // the head goes to the tail
      {3, clean(3), {1, 2, 3}},  // the tail stays
      {4, clean(4), {1, 2, 3}},  // held elsewhere: not listed before or after
      {5, dirty(5), {1, 2, 3}},  // pinned: read, and still off the list
      {6, std::nullopt, {1, 2, 3}},  // reserved, vacant
      {7, std::nullopt, {1, 2, 3}},  // absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key));
    Scene at_once;
    const Look probed = look(at_once, at_once.engine.try_read_at_once(id(c.key), any_value));
    EXPECT_EQ(probed.answer, c.answer);
    EXPECT_EQ(probed.lru, c.lru);

    Scene ordinary;
    std::optional<TestValue> got;
    if (auto reference = ordinary.engine.get(id(c.key))) got = *reference->read();
    const Look taken = look(ordinary, got);
    EXPECT_EQ(probed.answer, taken.answer);
    EXPECT_EQ(probed.lru, taken.lru);
    EXPECT_EQ(probed.counts, taken.counts);
  }
}

TEST(CacheEngineAtOnce, AValueTheReaderRefusesChangesNothing) {
  Scene scene;
  const auto refused = scene.engine.try_read_at_once(id(1), [](const TestValue&) -> std::optional<int> {
    return std::nullopt;
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(lru_ids(scene.engine), (std::vector<std::uint64_t>{1, 2, 3}));
}

// The engine mutex held by another thread, the value write-locked by a holder of a reference, either lock
// poisoned: each is a refusal that returns at once (a wait would never end: the holders let go only after).
TEST(CacheEngineAtOnce, ABusyOrPoisonedLockIsARefusalNotAWait) {
  Scene scene;
  {
    std::latch locked(1);
    std::promise<void> release;
    // An insertion's producer runs under the engine mutex.
    std::thread holder([&] {
      (void)scene.engine.get_or_try_insert_with(id(7), std::nullopt, [&] {
        locked.count_down();
        release.get_future().wait();
        return clean(7);
      });
    });
    locked.wait();
    EXPECT_FALSE(scene.engine.try_read_at_once(id(1), any_value)) << "engine mutex held";
    release.set_value();
    holder.join();
    (void)scene.engine.remove(id(7));
  }
  {
    auto writing = scene.held->write();
    EXPECT_FALSE(scene.engine.try_read_at_once(id(4), any_value)) << "value write-locked";
    EXPECT_EQ(scene.engine.try_read_at_once(id(1), any_value), clean(1)) << "other keys answer";
  }
  {
    auto reading = scene.held->read();
    EXPECT_EQ(scene.engine.try_read_at_once(id(4), any_value), clean(4)) << "readers share";
  }
  EXPECT_EQ(lru_ids(scene.engine), (std::vector<std::uint64_t>{2, 3, 1}));

  try {
    auto writing = scene.held->write();
    throw std::runtime_error("fault while writing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(scene.engine.try_read_at_once(id(4), any_value)) << "value lock poisoned";
  (void)scene.engine.remove(id(4));  // detached, so that giving back its reference reads nothing

  HashEngine poisoned = scene.world.hash_engine(2);
  put_idle(poisoned, id(1), clean(1));
  try {
    (void)poisoned.get_or_try_insert_with(
        id(2), std::nullopt, []() -> TestValue { throw std::runtime_error("fault under the engine mutex"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(poisoned.try_read_at_once(id(1), any_value)) << "engine mutex poisoned";
  EXPECT_THROW((void)poisoned.get(id(1)), sollan_common::Panic) << "the ordinary path still panics";
}

}  // namespace
}  // namespace ostrel_client::cache::engine
