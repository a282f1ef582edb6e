/*
 * Serves attribute reads from the inode cache and loads from the server on a miss, storing what it
 * loads as clean, server-known metadata.
 */
#include <utility>

#include "ostrel_client/operations/file_system.h"

namespace ostrel_client::operations {

// A cached entry is returned as it is; only a miss asks the server, and the server's answer is
// stored clean at the journal nonce that came with it.
Result<cache::InodeRef> OstrelFileSystem::get_or_load_attributes(InodeIdV1 inode,
                                                                 std::optional<UnixUserV1> caller) const {
  if (std::optional<cache::InodeRef> cached = cache_.get_inode_ref(inode)) co_return std::move(*cached);

  auto loaded = co_await service_->get_attributes(inode, caller);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A concurrent load or local change that is at least as new keeps its entry; its reference comes back.
  co_return co_await cache_.upsert_inode(inode, loaded_metadata(std::move(*loaded)));
}

cache::InodeMetadata OstrelFileSystem::loaded_metadata(
    std::pair<vfs::InodeAttributes, vfs::JournalNonce>&& loaded) const {
  // The type is read before the attributes are moved into the entry.
  const vfs::InodeType type = loaded.first.inode_type;
  return cache::InodeMetadata{.inode_type = type,
                              .attributes = std::move(loaded.first),
                              .validity = cache_.clean_validity(loaded.second),
                              .is_deleted = false,
                              .known_to_server = true};
}

Result<vfs::InodeAttributes> OstrelFileSystem::getattr(InodeIdV1 inode,
                                                       std::optional<UnixUserV1> caller) const {
  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // A copy is taken under the read guard, which is released before the value returns.
  vfs::InodeAttributes attributes = reference->read()->attributes;
  co_return attributes;
}

// Never suspends: it answers only from what the cache can give at once.
std::optional<vfs::InodeAttributes> OstrelFileSystem::try_getattr_cached(InodeIdV1 inode) const {
  return cache_.try_inode_attributes_at_once(inode);
}

}  // namespace ostrel_client::operations
