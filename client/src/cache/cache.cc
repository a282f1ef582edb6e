/*
 * Gives one front end over four caches: inode metadata, extended attributes, file data and
 * directory entries. Each read compares the entry's validity with now() and treats an expired
 * entry as missing, but leaves it stored. Inserts can go through without waiting, or through
 * upsert_inode, which first awaits a reservation. remove_inode drops one inode's entry and
 * partitions from every cache. notified_eviction_fsync joins all the caches' sync notifications
 * into a single wait.
 */
#include "ostrel_client/cache/cache.h"

#include <utility>
#include <vector>

#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache {

namespace {

using sollan_common::types::InodeIdV1;

// Shared by both insert paths below, which rule out a Found result; reaching it stops the process.
[[noreturn]] void unreachable_found() {
  sollan_common::panic("internal error: entered unreachable code: try_insert cannot return Found");
}

// Awaits a reservation for one slot before inserting. The insert therefore has guaranteed room,
// and only a failed reservation is returned as an error.
boost::asio::awaitable<std::expected<InodeRef, err::FileError>> upsert_into(InodeCacheEngine engine,
                                                                            InodeIdV1 inode,
                                                                            InodeMetadata metadata) {
  auto reservation = co_await engine.reserve_one(inode);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto result = engine.try_insert(inode, std::move(metadata), std::move(*reservation));
  // Found and NoSpace stop the process. Every other kind is taken as holding a reference, which is
  // moved out and dereferenced.
  switch (result.kind()) {
    case engine::TryInsertKind::Found:
      unreachable_found();
    case engine::TryInsertKind::NoSpace:
      sollan_common::panic(
          "internal error: entered unreachable code: try_insert with reservation cannot return NoSpace");
    default:
      co_return std::move(*std::move(result).take_reference());
  }
}

// Completes when select_from over the collected notifications completes.
boost::asio::awaitable<void> wait_for_any(std::vector<sollan_common::async::Notified> requests) {
  co_await sollan_common::async::select_from(std::move(requests));
}

}  // namespace

// Inserts without waiting for room. Inserted and Replaced give the new reference; NoSpace and any
// other kind give nullopt.
std::optional<InodeRef> Cache::insert_inode(InodeIdV1 inode, InodeMetadata metadata,
                                            std::optional<InodeReservation> reservation) const {
  auto result = inode_cache_.try_insert(inode, std::move(metadata), std::move(reservation));
  switch (result.kind()) {
    case engine::TryInsertKind::Inserted:
    case engine::TryInsertKind::Replaced:
      return std::move(result).take_reference();
    case engine::TryInsertKind::Found:
      unreachable_found();
    default:
      return std::nullopt;
  }
}

boost::asio::awaitable<std::expected<InodeRef, err::FileError>> Cache::upsert_inode(
    InodeIdV1 inode, InodeMetadata metadata) const {
  return upsert_into(inode_cache_, inode, std::move(metadata));
}

// An expired entry gives nullopt like a missing one, but it stays in the engine.
std::optional<InodeRef> Cache::get_inode_ref(InodeIdV1 inode) const {
  std::optional<InodeRef> reference = inode_cache_.get(inode);
  if (!reference) return std::nullopt;
  const bool expired = reference->read()->validity.is_expired_at(now());
  if (expired) return std::nullopt;
  return reference;
}

// The time is taken once, before the read, so the closure judges expiry against that single
// instant. An expired entry gives nullopt.
std::optional<vfs::InodeAttributes> Cache::try_inode_attributes_at_once(InodeIdV1 inode) const {
  const Instant at = now();
  return inode_cache_.try_read_at_once(inode, [at](const InodeMetadata& metadata) {
    if (metadata.validity.is_expired_at(at)) return std::optional<vfs::InodeAttributes>();
    return std::optional<vfs::InodeAttributes>(metadata.attributes);
  });
}

// An inode that is not in the cache counts as known to the server, and only a cached entry can say
// otherwise. Expiry is not checked here.
bool Cache::is_inode_known_to_server(InodeIdV1 inode) const {
  const std::optional<InodeRef> reference = inode_cache_.get(inode);
  if (!reference) return true;
  const bool known = reference->read()->known_to_server;
  return known;
}

// The inode is the partition key for extended attributes, file data and directory entries.
// Removing it clears all of them along with the metadata entry; the metadata removal result is
// discarded.
void Cache::remove_inode(InodeIdV1 inode) const {
  (void)inode_cache_.remove(inode);
  xattr_cache_.remove_partition(inode);
  file_data_cache_.shard_for(inode).remove_partition(inode);
  directory_cache_.engine().remove_partition(inode);
}

// File data gives a list of sync requests, and each other cache adds one notification. The
// returned wait ends when any of them fires.
boost::asio::awaitable<void> Cache::notified_eviction_fsync() const {
  std::vector<sollan_common::async::Notified> requests = file_data_cache_.sync_requests();
  requests.push_back(inode_cache_.request_sync_notified());
  requests.push_back(xattr_cache_.request_sync_notified());
  requests.push_back(directory_cache_.request_sync_notified());
  return wait_for_any(std::move(requests));
}

// Returns true when no file-data metadata reference could be had for the inode, in which case
// nothing is stored. Returns false after the bytes were handed to insert.
bool Cache::try_insert_file_data(InodeIdV1 inode, sollan_common::types::FileOffset offset,
                                 const sollan_common::bytes::Bytes& data,
                                 file::PopulationSource source) const {
  const auto metadata = file_data_cache_.get_or_create_ref(inode, std::nullopt);
  if (!metadata) return true;
  file_data_cache_.insert(*metadata, offset, std::span(data.begin(), data.end()), source);
  return false;
}

std::optional<ExtendedAttributeRef> Cache::get_xattr_ref(InodeIdV1 inode,
                                                         const ExtendedAttributeName& name) const {
  std::optional<ExtendedAttributeRef> reference = xattr_cache_.get(ExtendedAttributeKey{inode, name});
  if (!reference) return std::nullopt;
  const bool valid = reference->read()->valid_at(now());
  if (!valid) return std::nullopt;
  return reference;
}

// The name's bytes are copied into the key before the name is moved into the lookup key. The
// factory runs only when no valid entry is found, and builds a clean entry expiring at at + ttl_;
// a valid cached entry is kept as it is.
ExtendedAttributeCacheEngine::InsertResult Cache::get_or_insert_xattr(
    InodeIdV1 inode, ExtendedAttributeName name, std::optional<vfs::Bytes> value,
    std::optional<ExtendedAttributeReservation> reservation) const {
  const Instant at = now();
  vfs::Bytes key = name.bytes;
  return xattr_cache_.get_if_valid_or_insert(
      ExtendedAttributeKey{inode, std::move(name)}, std::move(reservation),
      [&] { return ExtendedAttributeEntry::clean(std::move(key), std::move(value), at + ttl_); },
      [at](const ExtendedAttributeEntry& cached) { return cached.valid_at(at); });
}

// Overlays cached attributes on a name set. With a FromServer listing only dirty entries count,
// since clean ones already match the server; otherwise every entry valid now counts. An entry with
// a value adds its name and one without removes it. For example, a dirty entry with no value for a
// name the server listed takes that name out of the set.
void Cache::merge_cached_xattr_names(InodeIdV1 inode, std::set<vfs::Bytes>& names,
                                     AttributeListing listing) const {
  const Instant at = now();
  const ExtendedAttributeCacheEngine::Partition partition = xattr_cache_.get_partition(inode);
  for (const ExtendedAttributeRef& reference : partition.entries) {
    auto entry = reference.read();
    const bool counts =
        listing == AttributeListing::FromServer ? entry->status.is_dirty() : entry->valid_at(at);
    if (!counts) continue;
    if (entry->value) {
      names.insert(entry->key);
    } else {
      names.erase(entry->key);
    }
  }
}

// A missing entry is skipped. The nonce goes to mark_clean along with a new expiry of now + ttl_.
void Cache::mark_xattr_clean(InodeIdV1 inode, const ExtendedAttributeName& name,
                             vfs::RequestNonce nonce) const {
  const std::optional<ExtendedAttributeRef> reference = xattr_cache_.get(ExtendedAttributeKey{inode, name});
  if (!reference) return;
  reference->write()->mark_clean(nonce, now() + ttl_);
}

}  // namespace ostrel_client::cache
