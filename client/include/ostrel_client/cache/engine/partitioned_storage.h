#pragma once
// The storage of the caches that group entries per inode (directory names, extended attributes, file
// data): one partition per inode, so that an inode's entries can be listed and dropped together, and
// marked for a while as a complete copy of what the server holds for it.
//
// A partition lives from the first `entry` of its inode until `expire` or `remove_partition` leaves it
// empty, or `remove` leaves it empty and not fully cached. Its id, drawn from a per-storage counter, is
// never reused, and with its change count (raised by every `expire` that reaches it) it is the
// partition's version: an eviction changes the version and clears completeness, a removal of an entry
// known to be gone keeps both.

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_client/cache/engine/entry.h"
#include "ostrel_client/cache/engine/keyed_hash.h"
#include "ostrel_client/cache/inode_partition.h"
#include "sollan_common/log.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache::engine {

inline constexpr std::string_view storage_log_target = "ostrel_client::cache::engine::storage";

using Instant = std::chrono::steady_clock::time_point;

template <class K, class V>
struct InternalCachePartition {
  boost::unordered_flat_map<InodePartition<K>, CacheEngineEntry<V>, KeyedHash<InodePartition<K>>> entries;
  std::uint64_t partition_id = 0;
  std::uint64_t change_count = 0;
  // While set and not reached, the partition holds everything the server has for its inode.
  std::optional<Instant> fully_cached_until;
  std::optional<Instant> last_prefetch_attempt;
};

template <class K, class V>
class PartitionedCacheStorage {
 public:
  using key_type = InodePartition<K>;
  using value_type = V;
  using Entry = CacheEngineEntry<V>;
  using Partition = InternalCachePartition<K, V>;

  std::size_t len() const noexcept { return len_; }
  bool contains_key(const key_type& key) const { return get(key) != nullptr; }

  const Entry* get(const key_type& key) const {
    const Partition* partition = find_partition(key.inode_id);
    if (partition == nullptr) return nullptr;
    const auto found = partition->entries.find(key);
    return found == partition->entries.end() ? nullptr : &found->second;
  }
  Entry* get_mut(const key_type& key) {
    return const_cast<Entry*>(static_cast<const PartitionedCacheStorage*>(this)->get(key));
  }

  // Creates the inode's partition first when it has none.
  std::pair<Entry*, bool> entry(const key_type& key) {
    auto [position, created] = partitions_.try_emplace(key.inode_id);
    if (created) position->second.partition_id = ++partition_ids_issued_;
    auto [slot, inserted] = position->second.entries.try_emplace(key);
    if (inserted) ++len_;
    return {&slot->second, inserted};
  }

  // An eviction: the partition loses its completeness and changes version, whether or not the key is
  // there, and goes when it is left empty.
  std::optional<Entry> expire(const key_type& key) {
    const auto position = partitions_.find(key.inode_id);
    if (position == partitions_.end()) return std::nullopt;
    Partition& partition = position->second;
    if (partition.fully_cached_until) {
      OSTREL_LOG_TRACE(storage_log_target,
                       "[cache] expire: partition {} is fully cached, unsetting fully cached",
                       sollan_common::debug::dbg(key.inode_id));
    }
    partition.fully_cached_until.reset();
    ++partition.change_count;
    std::optional<Entry> removed = take(partition, key);
    if (partition.entries.empty()) partitions_.erase(position);
    return removed;
  }

  // A removal of an entry known to be gone: version and completeness stay, and a fully cached partition
  // stays even when empty, so that an empty directory known to be complete stays known.
  std::optional<Entry> remove(const key_type& key) {
    const auto position = partitions_.find(key.inode_id);
    if (position == partitions_.end()) return std::nullopt;
    Partition& partition = position->second;
    std::optional<Entry> removed = take(partition, key);
    if (partition.entries.empty() && !partition.fully_cached_until) partitions_.erase(position);
    return removed;
  }

  template <class F>
  void for_each(F&& visit) const {
    for (const auto& [inode, partition] : partitions_) {
      for (const auto& [key, entry] : partition.entries) visit(key, entry);
    }
  }

  Partition* partition(sollan_common::types::InodeIdV1 inode) {
    return const_cast<Partition*>(find_partition(inode));
  }
  const Partition* partition(sollan_common::types::InodeIdV1 inode) const { return find_partition(inode); }

  // How many partition ids this storage has handed out; the next partition gets one more.
  std::uint64_t partition_ids_issued() const noexcept { return partition_ids_issued_; }

  // Takes every evictable entry out of the inode's partition and clears its completeness; the partition
  // goes when nothing is left in it. The caller takes the entries' nodes off the eviction list.
  std::vector<std::pair<key_type, Entry>> take_evictable(sollan_common::types::InodeIdV1 inode) {
    std::vector<std::pair<key_type, Entry>> taken;
    const auto position = partitions_.find(inode);
    if (position == partitions_.end()) return taken;
    Partition& partition = position->second;
    partition.fully_cached_until.reset();
    for (auto& [key, entry] : partition.entries) {
      if (entry.is_evictable()) taken.emplace_back(key, std::move(entry));
    }
    for (const auto& [key, entry] : taken) partition.entries.erase(key);
    len_ -= taken.size();
    if (partition.entries.empty()) partitions_.erase(position);
    return taken;
  }

 private:
  const Partition* find_partition(sollan_common::types::InodeIdV1 inode) const {
    if (partitions_.empty()) return nullptr;
    const auto found = partitions_.find(inode);
    return found == partitions_.end() ? nullptr : &found->second;
  }

  std::optional<Entry> take(Partition& partition, const key_type& key) {
    const auto found = partition.entries.find(key);
    if (found == partition.entries.end()) return std::nullopt;
    std::optional<Entry> taken(std::move(found->second));
    partition.entries.erase(found);
    --len_;
    return taken;
  }

  // Open addressing: partitions and entries move when a map grows, so no pointer to them outlives one
  // hold of the engine's lock.
  boost::unordered_flat_map<sollan_common::types::InodeIdV1, Partition,
                            KeyedHash<sollan_common::types::InodeIdV1>>
      partitions_;
  std::uint64_t partition_ids_issued_ = 0;
  std::size_t len_ = 0;
};

// A storage that groups its entries per inode and offers the partition-level operations above.
template <class S>
concept PartitionedStorage = requires(S& storage, const S& view, sollan_common::types::InodeIdV1 inode) {
  storage.partition(inode);
  storage.take_evictable(inode);
  { view.partition_ids_issued() } -> std::same_as<std::uint64_t>;
};

}  // namespace ostrel_client::cache::engine
