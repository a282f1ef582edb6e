#pragma once
// Which of the file data cache's sixteen shards holds a file: the low four bits of SipHash-1-3 under a
// zero key over the inode id's eight little-endian bytes. The choice is fixed across runs and machines,
// so every task, and every copy of the cache, finds a file's pages in the same shard.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sollan_common/types.h"

namespace ostrel_client::cache::file {

inline constexpr std::size_t SHARD_COUNT = 16;

// SipHash with the given numbers of compression and finalisation rounds under the key (k0, k1).
std::uint64_t siphash(unsigned compression_rounds, unsigned finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::span<const std::uint8_t> bytes) noexcept;

std::size_t shard_index(sollan_common::types::InodeIdV1 inode) noexcept;

}  // namespace ostrel_client::cache::file
