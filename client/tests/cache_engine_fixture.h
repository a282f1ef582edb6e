#pragma once
// Test support for the cache engine: a value type whose overwrite rule is a version number and whose
// evictability is a dirty flag, small engines over both storages with a hand-moved clock, and a
// single-threaded context on which reservations wait.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_probe.h"
#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/filesystem_status.h"
#include "sollan_common/debug.h"
#include "sollan_common/types.h"
#include "support/context.h"

namespace ostrel_client::cache::engine::testing {

using sollan_common::types::InodeIdV1;

// A newer version overwrites; a dirty value is never evicted.
struct TestValue {
  std::uint64_t version = 0;
  bool dirty = false;

  bool can_overwrite(const TestValue& cached) const { return version > cached.version; }
  bool is_evictable() const { return !dirty; }
  friend bool operator==(const TestValue&, const TestValue&) = default;
};

inline void debug_fmt(std::string& out, const TestValue& value) {
  sollan_common::debug::StructWriter(out, "TestValue")
      .field("version", value.version)
      .field("dirty", value.dirty)
      .finish();
}

inline TestValue clean(std::uint64_t version) {
  return TestValue{version, false};
}
inline TestValue dirty(std::uint64_t version) {
  return TestValue{version, true};
}

using sollan_common::context::testing::ManualClock;

using HashEngine = HashMapCacheEngine<InodeIdV1, TestValue>;
using HashRef = HashEngine::Ref;
using HashReservation = HashEngine::Reservation;
using PartEngine = PartitionedCacheEngine<std::uint64_t, TestValue>;
using PartKey = InodePartition<std::uint64_t>;
using PartRef = PartEngine::Ref;

inline InodeIdV1 id(std::uint64_t value) {
  return InodeIdV1{value};
}
inline PartKey pkey(std::uint64_t inode, std::uint64_t key) {
  return PartKey{InodeIdV1{inode}, key};
}

// The parts every engine test needs; the file-system status may be marked failed.
struct EngineWorld {
  std::pair<filesystem_status::FileSystemStatus, filesystem_status::FileSystemStatus::Notifications> status =
      filesystem_status::FileSystemStatus::create();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CacheEngineBuilder builder{status.first, clock};
  boost::asio::io_context context;

  HashEngine hash_engine(std::size_t capacity) const {
    return builder.build_hash_map<InodeIdV1, TestValue>(capacity);
  }
  PartEngine part_engine(std::size_t capacity) const {
    return builder.build_partitioned<std::uint64_t, TestValue>(capacity);
  }
  void drain() { sollan_common::async::testing::drain(context); }
  template <class T>
  auto start(boost::asio::awaitable<T> body) {
    return sollan_common::async::testing::start(context, std::move(body));
  }
};

// Inserts without a reservation and keeps the reference; the insertion must store the value.
template <class Engine, class K>
typename Engine::Ref put(const Engine& engine, K key, TestValue value) {
  auto result = engine.try_insert(std::move(key), value, std::nullopt);
  EXPECT_EQ(result.kind(), TryInsertKind::Inserted) << sollan_common::debug::debug(result);
  auto reference = std::move(result).take_reference();
  if (!reference) throw std::runtime_error("insertion stored nothing");
  return std::move(*reference);
}

// Inserts and lets the reference go: the entry is idle afterwards.
template <class Engine, class K>
void put_idle(const Engine& engine, K key, TestValue value) {
  (void)put(engine, std::move(key), value);
}

// Reserves at once on an engine with room; the context runs the reservation to its end.
template <class Engine, class K>
typename Engine::Reservation reserve_now(EngineWorld& world, const Engine& engine, K key) {
  auto probe = world.start(engine.reserve_one(std::move(key)));
  world.drain();
  if (!probe->done || !probe->value || !*probe->value)
    throw std::runtime_error("reservation did not end at once");
  return std::move(**probe->value);
}

inline EntryCounts counts(std::uint64_t references, std::uint64_t reservations, bool has_value, bool on_lru,
                          bool evictable) {
  return EntryCounts{references, reservations, has_value, on_lru, evictable};
}

}  // namespace ostrel_client::cache::engine::testing

namespace ostrel_client::cache::engine {
inline void PrintTo(const EntryCounts& c, std::ostream* out) {
  *out << "{references " << c.references << ", reservations " << c.reservations << ", has_value "
       << c.has_value << ", on_lru " << c.on_lru << ", evictable " << c.evictable << "}";
}
}  // namespace ostrel_client::cache::engine
