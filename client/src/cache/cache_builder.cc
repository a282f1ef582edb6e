/*
 * Builds a Cache from capacities and a ttl. All engines share one status and clock, and the root
 * directory inode is inserted before any caller can see the cache.
 */
#include "ostrel_client/cache/cache_builder.h"

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache {

namespace {

// Made-up attributes for the root, since nothing has been fetched from the server yet. All four
// timestamps are set to the one time read here.
vfs::InodeAttributes root_attributes(sollan_common::types::InodeIdV1 root) {
  const vfs::SystemTime now = vfs::SystemTime::now();
  vfs::InodeAttributes attributes;
  attributes.inode_id = root;
  attributes.inode_type = vfs::InodeType::Directory;
  attributes.size = 4096;
  attributes.nlink = 2;
  attributes.mode = 0755;
  attributes.ctime = attributes.atime = attributes.mtime = attributes.btime = now;
  return attributes;
}

}  // namespace

// The root is inserted with NeverExpires validity and marked known to the server, so lookups of
// the root never miss. Any result other than Inserted stops the process.
Cache CacheBuilder::build(sollan_common::types::InodeIdV1 root, filesystem_status::FileSystemStatus status,
                          CacheTimeSource time) const {
  const engine::CacheEngineBuilder engines(status, time.clock);
  InodeCacheEngine inode_cache =
      engines.build_hash_map<sollan_common::types::InodeIdV1, InodeMetadata>(inode_capacity);
  {
    auto inserted = inode_cache.try_insert(root,
                                           InodeMetadata{.inode_type = vfs::InodeType::Directory,
                                                         .attributes = root_attributes(root),
                                                         .validity = CacheValidity::NeverExpires{},
                                                         .is_deleted = false,
                                                         .known_to_server = true},
                                           std::nullopt);
    if (inserted.kind() != engine::TryInsertKind::Inserted) {
      sollan_common::panic("Failed to insert root inode attributes: {}", sollan_common::debug::dbg(inserted));
    }
  }
  ExtendedAttributeCacheEngine xattr_cache =
      engines.build_partitioned<ExtendedAttributeName, ExtendedAttributeEntry>(xattr_capacity);
  // Only the directory cache takes the sleep function, which its listing retries use for their
  // backoff. The file-data cache takes the clock.
  directory::DirectoryEntryCache directory_cache(directory_capacity, ttl, engines, std::move(time.sleep));
  file::FileDataCache file_data_cache(file_data_capacity, ttl, status, time.clock);
  return Cache(std::move(status), std::move(inode_cache), std::move(xattr_cache), ttl,
               std::move(directory_cache), std::move(file_data_cache));
}

}  // namespace ostrel_client::cache
