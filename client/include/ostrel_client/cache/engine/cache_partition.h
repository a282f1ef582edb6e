#pragma once
// What a look at one inode's partition hands back: a reference to every filled entry (so none of them is
// evicted while the caller holds the look), the partition's completeness and last read-ahead, and its
// version, which a later mark of completeness must still find.
//
// The version is the partition's id and change count. When the inode had no partition, the id is absent
// and the look records how many partition ids its storage had handed out: only the partition that its
// storage creates next, if it is this inode's, continues from the look, so a partition created, evicted
// and created again in between is told apart.

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_client/cache/engine/cache_ref.h"
#include "ostrel_client/cache/engine/partitioned_storage.h"

namespace ostrel_client::cache::engine {

template <class K, class V, class S>
struct CachePartition {
  std::optional<std::uint64_t> partition_id;
  std::uint64_t change_count = 0;
  std::vector<CacheRef<K, V, S>> entries;  // in no particular order
  std::optional<Instant> fully_cached_until;
  std::optional<Instant> last_prefetch_attempt;
  std::uint64_t partition_ids_issued = 0;
};

}  // namespace ostrel_client::cache::engine
