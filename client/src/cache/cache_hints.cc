#include "ostrel_client/cache/cache_hints.h"

namespace ostrel_client::cache {

void CacheHints::insert_inode(sollan_common::types::InodeIdV1 inode, vfs::InodeType inode_type,
                              vfs::InodeAttributes attributes,
                              std::chrono::steady_clock::time_point expiration,
                              vfs::JournalNonce journal_nonce) {
  (void)cache_.insert_inode(inode,
                            InodeMetadata{inode_type, std::move(attributes),
                                          CacheValidity::Clean{expiration, journal_nonce}, false, true},
                            std::nullopt);
}

void CacheHints::try_insert_file_data(sollan_common::types::InodeIdV1, sollan_common::types::FileOffset,
                                      sollan_common::bytes::Bytes) {
  // Forwarded to `Cache::try_insert_file_data` once the file data cache is part of the cache: Clean, from
  // the population source of hints, no file size, no reservations; its result is ignored.
}

void CacheHints::insert_directory_entry(sollan_common::types::InodeIdV1 parent,
                                        sollan_common::types::DirectoryEntryName name,
                                        sollan_common::types::InodeIdV1 child) {
  (void)cache_.directory_cache().insert(parent, std::move(name), child, std::nullopt, std::nullopt);
}

}  // namespace ostrel_client::cache
