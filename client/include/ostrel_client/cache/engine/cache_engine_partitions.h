/*
 * Each operation holds the engine mutex while it touches storage. The partition getters and
 * setters answer nothing, or do nothing, when the inode has no partition. get_partition records a
 * version that try_mark_partition_complete checks later, so a completion mark lands only on the
 * partition the caller looked at, and only if it has not changed since. mark_partition_incomplete
 * clears that mark, and is_partition_fully_cached compares it with the clock. remove_partition
 * takes the inode's entries that storage hands back out of storage and off the eviction list.
 */
#pragma once
// The engine's operations on the partitions of a partitioned storage: a look at one inode's entries with
// the partition's version, and the partition's completeness and last read-ahead. Included at the end of
// cache_engine.h, which declares them; include that header, not this one.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel_client/cache/engine/cache_engine.h"

namespace ostrel_client::cache::engine {

template <class K, class V, class S>
auto CacheEngine<K, V, S>::get_partition(sollan_common::types::InodeIdV1 inode) const
    -> Partition requires PartitionedStorage<S> {
  Partition snapshot;
  Guard guard = lock();
  Data& data = *guard;
  // This is recorded even when no partition is found. try_mark_partition_complete uses it to
  // recognise the partition that storage creates next.
  snapshot.partition_ids_issued = data.storage_.partition_ids_issued();
  auto* partition = data.storage_.partition(inode);
  if (partition == nullptr) return snapshot;
  snapshot.partition_id = partition->partition_id;
  snapshot.change_count = partition->change_count;
  snapshot.fully_cached_until = partition->fully_cached_until;
  snapshot.last_prefetch_attempt = partition->last_prefetch_attempt;
  snapshot.entries.reserve(partition->entries.size());
  // Each filled entry gets a counted Ref, which takes it off the eviction list so it stays cached
  // while the look is held. Vacant entries are skipped.
  for (auto& [key, entry] : partition->entries) {
    if (!entry.value) continue;
    data.take_reference(entry);
    snapshot.entries.push_back(Ref(key, entry.value, state_));
  }
  return snapshot;
}

template <class K, class V, class S>
std::optional<Instant> CacheEngine<K, V, S>::try_mark_partition_complete(
    sollan_common::types::InodeIdV1 inode, Instant deadline,
    const Partition& snapshot) const requires PartitionedStorage<S> {
  Guard guard = lock();
  auto* partition = guard->storage_.partition(inode);
  // If the partition is gone, or its change count differs from the look's, the look is stale and
  // nothing is marked.
  if (partition == nullptr || partition->change_count != snapshot.change_count) return std::nullopt;
  // For example, a look that found no partition when 7 ids had been issued accepts only a
  // partition with id 8, the next one handed out. An id of 9 means another partition was created
  // in between.
  const std::uint64_t expected_id =
      snapshot.partition_id ? *snapshot.partition_id : snapshot.partition_ids_issued + 1;
  if (partition->partition_id != expected_id) return std::nullopt;
  // The mark only ever extends. With a mark at T+10 and a deadline of T+5 it stays at T+10, and
  // the instant kept is returned.
  partition->fully_cached_until = std::max(deadline, partition->fully_cached_until.value_or(deadline));
  return partition->fully_cached_until;
}

template <class K, class V, class S>
void CacheEngine<K, V, S>::mark_partition_incomplete(sollan_common::types::InodeIdV1 inode) const requires
    PartitionedStorage<S> {
  Guard guard = lock();
  if (auto* partition = guard->storage_.partition(inode)) partition->fully_cached_until.reset();
}

template <class K, class V, class S>
bool CacheEngine<K, V, S>::is_partition_fully_cached(sollan_common::types::InodeIdV1 inode) const requires
    PartitionedStorage<S> {
  // The clock is read before locking, so its call stays outside the mutex. The comparison is
  // strict, so at exactly the marked instant the partition no longer counts as complete.
  const Instant now = state_->clock->now();
  Guard guard = lock();
  const auto* partition = guard->storage_.partition(inode);
  return partition != nullptr && partition->fully_cached_until && now < *partition->fully_cached_until;
}

template <class K, class V, class S>
void CacheEngine<K, V, S>::set_last_prefetch_attempt(sollan_common::types::InodeIdV1 inode,
                                                     Instant instant) const requires PartitionedStorage<S> {
  Guard guard = lock();
  // Without a partition the attempt is not recorded, and get_last_prefetch_attempt then reports
  // none.
  if (auto* partition = guard->storage_.partition(inode)) partition->last_prefetch_attempt = instant;
}

template <class K, class V, class S>
std::optional<Instant> CacheEngine<K, V, S>::get_last_prefetch_attempt(
    sollan_common::types::InodeIdV1 inode) const requires PartitionedStorage<S> {
  Guard guard = lock();
  const auto* partition = guard->storage_.partition(inode);
  return partition ? partition->last_prefetch_attempt : std::nullopt;
}

template <class K, class V, class S>
void CacheEngine<K, V, S>::remove_partition(sollan_common::types::InodeIdV1 inode) const requires
    PartitionedStorage<S> {
  OSTREL_LOG_TRACE(storage_log_target, "Removing partition {}", sollan_common::debug::dbg(inode));
  // This is declared before the guard, so the taken entries are destroyed after the mutex is
  // released.
  std::vector<std::pair<K, Entry>> taken;
  Guard guard = lock();
  taken = guard->storage_.take_evictable(inode);
  // Unlisting drops each taken key from the eviction list, so evict_head never pops a key whose
  // entry is no longer in storage.
  for (auto& [key, entry] : taken) guard->unlist(entry);
}

}  // namespace ostrel_client::cache::engine
