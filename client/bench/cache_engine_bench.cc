// The cache engine's two hot paths at 1, 4 and 8 threads sharing one engine, beside a std::unordered_map
// under a std::mutex in the same run:
//   get-hit       take a counted reference to a cached value and let it go (the map: look the key up and
//                 read the value; look it up and copy a shared handle of it, which is what a reference
//                 amounts to without the counts; and the least work of a counted reference with the
//                 standard library: two locked lookups, the eviction list and two shares);
//   insert-evict  insert a new key into a full engine whose entries are all idle, so every insertion
//                 evicts the entry released longest ago, and let the new reference go (the map: insert the
//                 key and erase the oldest one, remembered in a FIFO).
// Each runs over 256 keys (all in the processor's caches: the cost of the code) and over 16384 keys (the
// cost of memory as well). Items per second count operations summed over all threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ostrel_client/cache/engine/builder.h"
#include "ostrel_client/filesystem_status.h"
#include "sollan_common/types.h"

namespace {

using namespace ostrel_client::cache::engine;
using sollan_common::types::InodeIdV1;

struct Value {
  std::uint64_t version = 0;
  bool dirty = false;
  bool can_overwrite(const Value& cached) const { return version > cached.version; }
  bool is_evictable() const { return !dirty; }
};

using Engine = HashMapCacheEngine<InodeIdV1, Value>;

Engine make_engine(std::size_t capacity) {
  auto [status, notifications] = ostrel_client::filesystem_status::FileSystemStatus::create();
  return CacheEngineBuilder(status).build_hash_map<InodeIdV1, Value>(capacity);
}

// Every thread walks all keys in a scattered order (hits on inodes are not sequential), each from its own
// starting point, so threads rarely want the same key at once. Key counts are powers of two.
std::uint64_t first_key(const benchmark::State& state) {
  return static_cast<std::uint64_t>(state.thread_index()) * 997;
}
std::uint64_t scattered(std::uint64_t step, std::uint64_t keys) {
  return (step * 2654435761u) & (keys - 1);
}
std::uint64_t key_count(const benchmark::State& state) {
  return static_cast<std::uint64_t>(state.range(0));
}

// One object per key count, made by whichever thread of a run comes first and shared by all runs.
template <class T, class Make>
T& shared_per_size(std::uint64_t keys, Make make) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<T>> made;
  std::lock_guard lock(mutex);
  auto& slot = made[keys];
  if (!slot) slot = std::make_unique<T>(make(keys));
  return *slot;
}

Engine full_engine(std::uint64_t keys) {
  Engine engine = make_engine(keys);
  for (std::uint64_t key = 0; key < keys; ++key)
    (void)engine.try_insert(InodeIdV1{key}, Value{1}, std::nullopt);
  return engine;
}

void BM_EngineGetHit(benchmark::State& state) {
  struct HitEngine {
    Engine engine;
  };
  const std::uint64_t keys = key_count(state);
  const Engine& engine =
      shared_per_size<HitEngine>(keys, [](std::uint64_t n) { return HitEngine{full_engine(n)}; }).engine;
  std::uint64_t key = first_key(state);
  for (auto _ : state) {
    auto reference = engine.get(InodeIdV1{scattered(key++, keys)});
    benchmark::DoNotOptimize(reference);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineGetHit)->Arg(256)->Arg(16384)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

struct LockedMap {
  explicit LockedMap(std::uint64_t keys) {
    for (std::uint64_t key = 0; key < keys; ++key) map.emplace(key, std::make_shared<Value>(Value{1}));
  }
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Value>> map;
};

LockedMap& hit_map(std::uint64_t keys) {
  return shared_per_size<LockedMap>(keys, [](std::uint64_t n) { return n; });
}

void BM_MapLookup(benchmark::State& state) {
  const std::uint64_t keys = key_count(state);
  LockedMap& locked = hit_map(keys);
  std::uint64_t key = first_key(state);
  for (auto _ : state) {
    std::uint64_t version;
    {
      std::lock_guard lock(locked.mutex);
      version = locked.map.find(scattered(key++, keys))->second->version;
    }
    benchmark::DoNotOptimize(version);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MapLookup)->Arg(256)->Arg(16384)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_MapSharedHandle(benchmark::State& state) {
  const std::uint64_t keys = key_count(state);
  LockedMap& locked = hit_map(keys);
  std::uint64_t key = first_key(state);
  for (auto _ : state) {
    std::shared_ptr<Value> handle;
    {
      std::lock_guard lock(locked.mutex);
      handle = locked.map.find(scattered(key++, keys))->second;
    }
    benchmark::DoNotOptimize(handle);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MapSharedHandle)->Arg(256)->Arg(16384)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The least work that a counted reference takes in any engine with one mutex over its bookkeeping and
// shared ownership of the engine and of each value, done with the standard library: taking the reference
// locks, finds the entry, counts it, takes the key off the eviction list and takes a share of the engine
// and one of the value; letting it go locks again, finds the entry again, gives the count back, puts the
// key at the list's tail and drops both shares. List nodes are moved between two lists, never allocated.
struct LockedCountedMap {
  struct Entry {
    std::shared_ptr<Value> value;
    std::uint64_t references = 0;
    std::list<std::uint64_t>::iterator node;
  };
  explicit LockedCountedMap(std::uint64_t keys) {
    for (std::uint64_t key = 0; key < keys; ++key) {
      lru.push_back(key);
      map.emplace(key, Entry{std::make_shared<Value>(Value{1}), 0, std::prev(lru.end())});
    }
  }
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> map;
  std::list<std::uint64_t> lru;   // idle keys, released longest ago first
  std::list<std::uint64_t> held;  // keys with references
};

class CountedReference {
 public:
  CountedReference(std::shared_ptr<LockedCountedMap> map, std::uint64_t key)
      : map_(std::move(map)), key_(key) {
    std::lock_guard lock(map_->mutex);
    auto& entry = map_->map.find(key_)->second;
    if (entry.references++ == 0) map_->held.splice(map_->held.end(), map_->lru, entry.node);
    value_ = entry.value;
  }
  CountedReference(const CountedReference&) = delete;
  CountedReference& operator=(const CountedReference&) = delete;
  ~CountedReference() {
    std::lock_guard lock(map_->mutex);
    auto& entry = map_->map.find(key_)->second;
    if (--entry.references == 0) map_->lru.splice(map_->lru.end(), map_->held, entry.node);
  }
  const Value& value() const { return *value_; }

 private:
  std::shared_ptr<LockedCountedMap> map_;
  std::uint64_t key_;
  std::shared_ptr<Value> value_;
};

void BM_MapCountedReference(benchmark::State& state) {
  struct Shared {
    std::shared_ptr<LockedCountedMap> map;
  };
  const std::uint64_t keys = key_count(state);
  const std::shared_ptr<LockedCountedMap>& map = shared_per_size<Shared>(keys, [](std::uint64_t n) {
                                                   return Shared{std::make_shared<LockedCountedMap>(n)};
                                                 }).map;
  std::uint64_t key = first_key(state);
  for (auto _ : state) {
    CountedReference reference(map, scattered(key++, keys));
    benchmark::DoNotOptimize(reference.value().version);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MapCountedReference)->Arg(256)->Arg(16384)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// New keys for each thread of each run: a range of its own, never used before.
std::uint64_t fresh_key_base() {
  static std::atomic<std::uint64_t> ranges = 1;
  return ranges.fetch_add(1) << 40;
}

void BM_EngineInsertEvict(benchmark::State& state) {
  struct EvictEngine {
    Engine engine;
  };
  const Engine& engine = shared_per_size<EvictEngine>(key_count(state), [](std::uint64_t n) {
                           return EvictEngine{full_engine(n)};
                         }).engine;
  std::uint64_t key = fresh_key_base();
  for (auto _ : state) {
    auto result = engine.try_insert(InodeIdV1{key++}, Value{1}, std::nullopt);
    if (result.kind() != TryInsertKind::Inserted) state.SkipWithError("the insertion did not evict");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineInsertEvict)->Arg(256)->Arg(16384)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

struct LockedFifoMap {
  explicit LockedFifoMap(std::uint64_t keys) {
    for (std::uint64_t key = 0; key < keys; ++key) {
      map.emplace(key, std::make_shared<Value>(Value{1}));
      order.push_back(key);
    }
  }
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Value>> map;
  std::deque<std::uint64_t> order;
};

void BM_MapInsertEvict(benchmark::State& state) {
  LockedFifoMap& locked = shared_per_size<LockedFifoMap>(key_count(state), [](std::uint64_t n) { return n; });
  std::uint64_t key = fresh_key_base();
  for (auto _ : state) {
    auto value = std::make_shared<Value>(Value{1});
    std::shared_ptr<Value> evicted;
    {
      std::lock_guard lock(locked.mutex);
      const auto oldest = locked.map.find(locked.order.front());
      evicted = std::move(oldest->second);
      locked.map.erase(oldest);
      locked.order.pop_front();
      locked.map.emplace(key, value);
      locked.order.push_back(key++);
    }
    benchmark::DoNotOptimize(evicted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MapInsertEvict)->Arg(256)->Arg(16384)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
