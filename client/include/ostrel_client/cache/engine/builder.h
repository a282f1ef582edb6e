#pragma once
// Makes cache engines. Every engine of one client learns from the client's file-system status when waiting
// for room is hopeless, and reads time from one clock, which tests replace.

#include <cstddef>
#include <memory>
#include <utility>

#include "ostrel_client/cache/engine/cache_engine.h"
#include "ostrel_client/cache/engine/hash_map_storage.h"
#include "ostrel_client/cache/engine/partitioned_storage.h"
#include "ostrel_client/cache/inode_partition.h"
#include "ostrel_client/filesystem_status.h"

namespace ostrel_client::cache::engine {

template <class K, class V>
using HashMapCacheEngine = CacheEngine<K, V, HashMapStorage<K, V>>;

template <class K, class V>
using PartitionedCacheEngine = CacheEngine<InodePartition<K>, V, PartitionedCacheStorage<K, V>>;

class CacheEngineBuilder {
 public:
  explicit CacheEngineBuilder(filesystem_status::FileSystemStatus status,
                              std::shared_ptr<const Clock> clock = sollan_common::context::steady_clock())
      : status_(std::move(status)), clock_(std::move(clock)) {}

  // An empty engine over one hash map.
  template <class K, class V>
  HashMapCacheEngine<K, V> build_hash_map(std::size_t capacity) const {
    return build<K, V, HashMapStorage<K, V>>(capacity);
  }

  // An empty engine over per-inode partitions, keyed by `InodePartition<K>`.
  template <class K, class V>
  PartitionedCacheEngine<K, V> build_partitioned(std::size_t capacity) const {
    return build<InodePartition<K>, V, PartitionedCacheStorage<K, V>>(capacity);
  }

 private:
  template <class K, class V, class S>
  CacheEngine<K, V, S> build(std::size_t capacity) const {
    return CacheEngine<K, V, S>(std::make_shared<detail::EngineState<K, V, S>>(capacity, status_, clock_));
  }

  filesystem_status::FileSystemStatus status_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace ostrel_client::cache::engine
