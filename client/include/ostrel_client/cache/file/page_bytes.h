#pragma once
// The unit of the file data cache and the shapes in which its bytes leave it: a file is cached in pages of
// `CACHE_PAGE_SIZE` bytes, a read hands out a chain of views of the live page buffers, and a flush hands
// out chains of views of page snapshots, which stay stable while writes go on. Neither copies a byte.

#include <cstdint>
#include <string_view>

#include "sollan_common/bytes/chain.h"
#include "sollan_common/bytes/cow.h"

namespace ostrel_client::cache::file {

inline constexpr std::string_view log_target = "ostrel_client::cache::file";

inline constexpr std::uint64_t CACHE_PAGE_SIZE = 0x8000;

using PageBuffer = sollan_common::bytes::CowBuffer;
using PageSnapshot = sollan_common::bytes::SnapshottedCowBuffer;

// Chain position 0 is the first byte asked for; gaps are bytes the cache does not hold.
using ReadChain = sollan_common::bytes::ChainBuffer<PageBuffer>;
// The data of one write piece of a flush.
using FlushChain = sollan_common::bytes::ChainBuffer<PageSnapshot>;

}  // namespace ostrel_client::cache::file
