/*
 * Answers two questions about directory contents from the directory cache. The first is whether a
 * looked-up target, if it is a directory, is empty enough to remove. It asks for a snapshot of at
 * most the first entry, synchronized with the server only when the server knows the inode. The
 * second is whether a directory's cached partition holds a dirty positive entry.
 */
#include <string_view>
#include <utility>

#include "ostrel_client/operations/file_system.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {

namespace {
constexpr std::string_view log_target = "ostrel_client::operations::readdir";
}  // namespace

// A missing result or a non-directory passes, leaving those cases to the caller; a directory fails
// with DirectoryNotEmpty as soon as one entry is seen.
Result<void> OstrelFileSystem::validate_directory_empty(const lookup::LookupResult& result,
                                                        std::optional<UnixUserV1> caller) const {
  const lookup::LookupResult::Found* found = result.as_found();
  if (found == nullptr) co_return std::expected<void, err::FileError>{};
  if (found->attributes.read()->inode_type != vfs::InodeType::Directory) {
    co_return std::expected<void, err::FileError>{};
  }
  const cache::directory::Synchronize synchronize = cache_.is_inode_known_to_server(found->attributes.key())
                                                        ? cache::directory::Synchronize::WithServer
                                                        : cache::directory::Synchronize::CacheOnly;
  auto snapshot = co_await cache_.directory_cache().snapshot_and_synchronize_directory(
      found->attributes, *service_, caller, synchronize, cache::directory::SnapshotExtent::FirstEntryOnly);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (snapshot->entries.empty()) co_return std::expected<void, err::FileError>{};
  OSTREL_LOG_TRACE(log_target,
                   "validate_directory_empty: directory is not empty, received entries including: {}",
                   sollan_common::debug::dbg(snapshot->entries));
  co_return std::unexpected(err::FileError::Kind::DirectoryNotEmpty);
}

// Scans the directory's cached partition and stops at the first positive entry that is still
// dirty; negative entries never count.
bool OstrelFileSystem::holds_local_entries(InodeIdV1 directory) const {
  const auto partition = cache_.directory_cache().engine().get_partition(directory);
  for (const cache::directory::DirectoryEntryRef& entry : partition.entries) {
    const auto value = entry.read();
    if (value->as_positive() != nullptr && value->is_dirty()) return true;
  }
  return false;
}

}  // namespace ostrel_client::operations
