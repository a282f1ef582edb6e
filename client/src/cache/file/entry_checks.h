#pragma once
// The checks that a file's entries hold what their keys say, which the file data cache's sources share.
// Each stops the task when an entry breaks that rule, which no valid sequence of operations leads to.

#include <cstdint>

#include "ostrel_client/cache/file/file_data_cache.h"

namespace ostrel_client::cache::file::detail {

const BlockmapMetadata& expect_metadata(const DataEntry& entry, sollan_common::types::InodeIdV1 inode);
inline BlockmapMetadata& expect_metadata(DataEntry& entry, sollan_common::types::InodeIdV1 inode) {
  return const_cast<BlockmapMetadata&>(expect_metadata(static_cast<const DataEntry&>(entry), inode));
}

// The page that a dirty or frozen page start of the file must have.
[[noreturn]] void panic_missing_page(sollan_common::types::InodeIdV1 inode, std::uint64_t page_start);
const CachedDataPage& expect_page(const DataEntry& entry, sollan_common::types::InodeIdV1 inode,
                                  std::uint64_t page_start);
inline CachedDataPage& expect_page(DataEntry& entry, sollan_common::types::InodeIdV1 inode,
                                   std::uint64_t page_start) {
  return const_cast<CachedDataPage&>(expect_page(static_cast<const DataEntry&>(entry), inode, page_start));
}
FileDataCache::Engine::Ref dirty_page_ref(const FileDataCache::Engine& shard, sollan_common::types::InodeIdV1 inode,
                                          std::uint64_t page_start);

}  // namespace ostrel_client::cache::file::detail
