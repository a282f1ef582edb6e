/*
 * Reads one extended attribute of an inode, or lists all of its attribute names, using the local
 * cache together with the server. A single read first tries the cache. On a miss it reserves a
 * cache slot, asks the server only if the server knows the inode, and stores the answer through
 * get_or_insert_xattr, even when the answer is an absent value. The caller's read permission is
 * checked locally only for values the server did not already vet for that caller. A listing checks
 * permission first, collects the server's names into a set, and then lets the cache merge in its
 * own names.
 */
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/file_system.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

Result<std::optional<vfs::Bytes>> OstrelFileSystem::get_extended_attribute(InodeIdV1 inode, vfs::Bytes name,
                                                                           std::optional<UnixUserV1> caller) const {
  using cache::engine::TryInsertKind;
  // Names that are too long fail with AttributeTooLong before the cache or the server is touched.
  if (name.size() > MAX_EXTENDED_ATTRIBUTE_NAME_LENGTH) co_return std::unexpected(err::FileError::Kind::AttributeTooLong);
  const cache::ExtendedAttributeName key(std::move(name));

  // Only what the server answers on the caller's behalf was checked by the server; whatever the cache
  // answers needs the caller's read permission here.
  bool from_cache = true;
  std::optional<cache::ExtendedAttributeRef> entry = cache_.get_xattr_ref(inode, key);
  if (!entry) {
    const cache::ExtendedAttributeKey reserved_key{inode, key};
    // The reservation is handed to get_or_insert_xattr below; if reserving fails, the call ends
    // with that error.
    auto reservation = co_await cache_.xattr_cache().reserve_one(reserved_key);
    if (!reservation) co_return std::unexpected(std::move(reservation.error()));
    std::optional<vfs::Bytes> value;
    // If the server does not know the inode, value stays nullopt and from_cache stays true, so the
    // cache records the attribute as absent and the local permission check still applies.
    if (cache_.is_inode_known_to_server(inode)) {
      const std::span<const std::uint8_t> asked(key.bytes);
      auto answer = co_await service_->get_extended_attribute(inode, asked, caller);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      value = std::move(*answer);
      from_cache = false;
    }
    auto inserted = cache_.get_or_insert_xattr(inode, key, std::move(value), std::move(*reservation));
    switch (inserted.kind()) {
      // Found means an entry for the key turned up in the meantime; this caller never had it
      // vetted by the server, so the local check below is needed.
      case TryInsertKind::Found:
        from_cache = true;
        [[fallthrough]];
      case TryInsertKind::Inserted:
      case TryInsertKind::Replaced:  // an expired answer of the same key
        entry = std::move(inserted).take_reference();
        break;
      case TryInsertKind::NoSpace:
        // get_or_insert_xattr is treated as never reporting NoSpace or OverwriteRejected; either
        // one ends the process.
        sollan_common::panic("internal error: entered unreachable code: get_or_insert_with cannot return NoSpace");
      case TryInsertKind::OverwriteRejected:
        sollan_common::panic(
            "internal error: entered unreachable code: get_or_insert_with cannot return OverwriteRejected");
    }
  }
  // With no caller, no local check is made at all.
  if (from_cache && caller) {
    auto permitted = co_await check_access(inode, access::MASK_READ, caller);
    if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  }

  // A nullopt value means the attribute does not exist; it is returned as such, not as an error.
  std::optional<vfs::Bytes> value = entry->read()->value;
  co_return value;
}

Result<std::vector<std::string>> OstrelFileSystem::list_extended_attributes(InodeIdV1 inode,
                                                                            std::optional<UnixUserV1> caller) const {
  // The cached entries amend every listing, so a caller needs read permission for any of it.
  if (caller) {
    auto permitted = co_await check_access(inode, access::MASK_READ, caller);
    if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  }
  // A std::set keeps the names sorted and unique, so a name known to both the server and the cache
  // is listed once.
  std::set<vfs::Bytes> names;
  const bool known_to_server = cache_.is_inode_known_to_server(inode);
  if (known_to_server) {
    // The service adds its names into the set in place.
    auto listed = co_await service_->list_extended_attributes(inode, names, caller);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
  }
  // The listing kind tells the merge whether the set already holds the server's names or only the
  // cache's.
  cache_.merge_cached_xattr_names(
      inode, names, known_to_server ? cache::AttributeListing::FromServer : cache::AttributeListing::CacheOnly);

  std::vector<std::string> texts;
  texts.reserve(names.size());
  // The output keeps the set's sorted byte order, with each name converted through utf8_lossy.
  for (const vfs::Bytes& name : names) texts.push_back(sollan_common::debug::utf8_lossy(name));
  co_return texts;
}

}  // namespace ostrel_client::operations
