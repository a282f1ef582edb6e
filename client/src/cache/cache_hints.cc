/*
 * Passes entries that arrive as hints to the Cache, discarding every result, so a hint that finds
 * no room is dropped.
 */
#include "ostrel_client/cache/cache_hints.h"

namespace ostrel_client::cache {

// The hint is stored as clean until the given expiration with its journal nonce, and marked known
// to the server. It goes through insert_inode without a reservation, so it can be lost for lack of
// room.
void CacheHints::insert_inode(sollan_common::types::InodeIdV1 inode, vfs::InodeType inode_type,
                              vfs::InodeAttributes attributes,
                              std::chrono::steady_clock::time_point expiration,
                              vfs::JournalNonce journal_nonce) {
  (void)cache_.insert_inode(inode,
                            InodeMetadata{.inode_type = inode_type,
                                          .attributes = std::move(attributes),
                                          .validity = CacheValidity::Clean{expiration, journal_nonce},
                                          .is_deleted = false,
                                          .known_to_server = true},
                            std::nullopt);
}

// Tagged with the Hint population source; the result is ignored.
void CacheHints::try_insert_file_data(sollan_common::types::InodeIdV1 inode, sollan_common::types::FileOffset offset,
                                      sollan_common::bytes::Bytes data) {
  (void)cache_.try_insert_file_data(inode, offset, data, file::PopulationSource::Hint);
}

void CacheHints::insert_directory_entry(sollan_common::types::InodeIdV1 parent,
                                        sollan_common::types::DirectoryEntryName name,
                                        sollan_common::types::InodeIdV1 child) {
  // insert_hint keeps an entry that is already valid, so a hint never replaces a local change.
  cache_.directory_cache().insert_hint(parent, std::move(name), child);
}

}  // namespace ostrel_client::cache
