#pragma once
// The one object through which the client reaches its caches: inode metadata by inode, extended attributes
// by inode and name, directory entries by directory and name, and file data by file. Copies are cheap and share every entry;
// the service layer (for the server's hints), the file-system operations and the transaction scheduler
// each hold one. The caches have no task of their own; only reservations and `notified_eviction_fsync` wait.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ostrel_client/cache/directory/directory_entry_cache.h"
#include "ostrel_client/cache/extended_attribute.h"
#include "ostrel_client/cache/file/file_data_cache.h"
#include "ostrel_client/cache/inode_metadata.h"
#include "ostrel_client/cache/validity.h"
#include "ostrel_client/err.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/bytes/bytes.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {

class CacheBuilder;

// Whom a listing of an inode's extended-attribute names comes from: the server's list, which cached
// entries amend, or the cache alone (the server does not know the inode yet).
enum class AttributeListing { FromServer, CacheOnly };

class Cache {
 public:
  const filesystem_status::FileSystemStatus& status() const { return status_; }
  const InodeCacheEngine& inode_cache() const { return inode_cache_; }
  const ExtendedAttributeCacheEngine& xattr_cache() const { return xattr_cache_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }
  const directory::DirectoryEntryCache& directory_cache() const { return directory_cache_; }
  const file::FileDataCache& file_data_cache() const { return file_data_cache_; }

  // The caches' clock: every expiration is an instant of it.
  Instant now() const { return inode_cache_.now(); }
  // Clean for the time-to-live from now, reflecting the server state at `journal_nonce`.
  CacheValidity clean_validity(std::optional<vfs::JournalNonce> journal_nonce) const {
    return CacheValidity::clean(now(), ttl_, journal_nonce);
  }

  // ---- Inode metadata.

  // Stores `metadata` unless the overwrite rule keeps a newer entry; none then, or without room.
  std::optional<InodeRef> insert_inode(sollan_common::types::InodeIdV1 inode, InodeMetadata metadata,
                                       std::optional<InodeReservation> reservation) const;
  // Stores `metadata`, waiting for room; when the overwrite rule keeps the cached entry, its reference.
  // Fails only as a reservation does (the file system was marked FAILED while it waited).
  boost::asio::awaitable<std::expected<InodeRef, err::FileError>> upsert_inode(
      sollan_common::types::InodeIdV1 inode, InodeMetadata metadata) const;
  // The inode's entry, unless it is clean and expired (it stays cached then).
  std::optional<InodeRef> get_inode_ref(sollan_common::types::InodeIdV1 inode) const;
  // A copy of the inode's cached attributes, answered without waiting for any lock, as `get_inode_ref`
  // would answer with a reference taken and given back; none when it would not, or when a lock is busy.
  std::optional<vfs::InodeAttributes> try_inode_attributes_at_once(sollan_common::types::InodeIdV1 inode) const;
  // False only for an inode cached as created here and not yet committed; expired entries still count.
  bool is_inode_known_to_server(sollan_common::types::InodeIdV1 inode) const;
  // Drops every cached trace of an inode whose last link is gone: its metadata, its extended attributes,
  // its file data and, for a directory, its entries. Entries still referenced or dirty stay for their holders.
  void remove_inode(sollan_common::types::InodeIdV1 inode) const;

  // ---- File data.

  // The cached bytes of the file's range, as `FileDataCache::read` gives them.
  file::CachedRead read(const file::FileDataCache::MetadataRef& metadata, sollan_common::types::FileOffset offset,
                        std::uint64_t length) const {
    return file_data_cache_.read(metadata, offset, length);
  }
  // Stores clean `data` as `FileDataCache::insert` does. True when the file's metadata entry could not be
  // had (its shard is full of entries it may not evict): nothing is stored.
  bool try_insert_file_data(sollan_common::types::InodeIdV1 inode, sollan_common::types::FileOffset offset,
                            const sollan_common::bytes::Bytes& data, file::PopulationSource source) const;

  // Completes when any cache asks for a flush because it is full of entries it may not evict. It
  // registers for those requests when it is called, not when it is first awaited.
  boost::asio::awaitable<void> notified_eviction_fsync() const;

  // ---- Extended attributes.

  // The entry of the inode's attribute `name`, unless it is clean and expired.
  std::optional<ExtendedAttributeRef> get_xattr_ref(sollan_common::types::InodeIdV1 inode,
                                                    const ExtendedAttributeName& name) const;
  // Stores the server's answer for the attribute (`value` none: it does not exist), clean for the ttl,
  // unless the key holds an entry valid now, which is kept and returned (Found). With the reservation of
  // the key this never lacks room.
  ExtendedAttributeCacheEngine::InsertResult get_or_insert_xattr(
      sollan_common::types::InodeIdV1 inode, ExtendedAttributeName name, std::optional<vfs::Bytes> value,
      std::optional<ExtendedAttributeReservation> reservation) const;
  // Applies the cached entries of the inode to a listing of its attribute names: a cached value adds its
  // name, a cached absence removes it. Over the server's list only uncommitted changes count, since the
  // server's answer is newer than any clean entry; without one, every entry still valid counts.
  void merge_cached_xattr_names(sollan_common::types::InodeIdV1 inode, std::set<vfs::Bytes>& names,
                                AttributeListing listing) const;
  // After the commit of the request `nonce`: the entry, when cached, is clean for the ttl unless a later
  // change is pending.
  void mark_xattr_clean(sollan_common::types::InodeIdV1 inode, const ExtendedAttributeName& name,
                        vfs::RequestNonce nonce) const;

 private:
  friend class CacheBuilder;

  Cache(filesystem_status::FileSystemStatus status, InodeCacheEngine inode_cache,
        ExtendedAttributeCacheEngine xattr_cache, std::chrono::nanoseconds ttl,
        directory::DirectoryEntryCache directory_cache, file::FileDataCache file_data_cache)
      : status_(std::move(status)),
        inode_cache_(std::move(inode_cache)),
        xattr_cache_(std::move(xattr_cache)),
        ttl_(ttl),
        directory_cache_(std::move(directory_cache)),
        file_data_cache_(std::move(file_data_cache)) {}

  filesystem_status::FileSystemStatus status_;
  InodeCacheEngine inode_cache_;
  ExtendedAttributeCacheEngine xattr_cache_;
  std::chrono::nanoseconds ttl_;
  directory::DirectoryEntryCache directory_cache_;
  file::FileDataCache file_data_cache_;
};

}  // namespace ostrel_client::cache
