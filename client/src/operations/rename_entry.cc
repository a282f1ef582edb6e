/*
 * Renames a directory entry, possibly into another directory and over an existing entry. rename
 * retries rename_inner while it reports a read inconsistency; rename_inner checks write access on
 * each distinct parent and keeps the delegation guards. rename_skip_permissions looks up both
 * names, refuses type mismatches and moves into a directory's own subtree, then locks every inode
 * and entry involved. Under those locks it checks the lookups still hold, updates the cached
 * values and queues one transaction for the server. refuse_move_into_own_subtree walks the first
 * backpointer of each ancestor up towards the root.
 */
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ostrel_client/locker.h"
#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/entry_name.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/operations/rename.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {

namespace {

using sollan_common::types::InodeIdV1;

constexpr std::string_view log_target = "ostrel_client::operations::rename";
// The ancestor walk stops at this inode.
constexpr InodeIdV1 kRoot{1};

using Kind = err::FileError::Kind;

}  // namespace

Result<void> OstrelFileSystem::rename(InodeIdV1 old_parent, DirectoryEntryName old_name, InodeIdV1 new_parent,
                                      DirectoryEntryName new_name, std::optional<UnixUserV1> caller) const {
  // Names are validated once, before the retry loop, since a retry cannot make a bad name valid.
  if (auto valid = validate_entry_name(old_name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_entry_name(new_name); !valid) co_return std::unexpected(std::move(valid.error()));
  const service::network::Sleep pause = service::network::timer_sleep();
  // No attempt limit: every ReadInconsistencyTryAgain is retried after the delay, and any other
  // error or a success returns at once.
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto result = co_await rename_inner(old_parent, old_name, new_parent, new_name, caller);
    if (result || result.error().kind() != Kind::ReadInconsistencyTryAgain) co_return result;
    OSTREL_LOG_DEBUG(log_target, "rename: read inconsistency detected (attempt {}), retrying...", attempt);
    co_await pause(READ_INCONSISTENCY_RETRY_DELAY);
  }
}

Result<void> OstrelFileSystem::rename_inner(InodeIdV1 old_parent, DirectoryEntryName old_name,
                                            InodeIdV1 new_parent, DirectoryEntryName new_name,
                                            std::optional<UnixUserV1> caller) const {
  // A file system in the failed state refuses before any load.
  if (auto refused = refuse_if_failed(); !refused) co_return std::unexpected(std::move(refused.error()));
  auto old_directory = co_await get_or_load_attributes(old_parent, caller);
  if (!old_directory) co_return std::unexpected(std::move(old_directory.error()));
  auto new_directory = co_await get_or_load_attributes(new_parent, caller);
  if (!new_directory) co_return std::unexpected(std::move(new_directory.error()));

  // DelegationCheck::Make yields a guard, which is later kept by the transaction until it syncs.
  auto old_permitted = co_await evaluate_permissions_on_snapshot(*old_directory, access::MASK_WRITE, caller,
                                                                 DelegationCheck::Make);
  if (!old_permitted) co_return std::unexpected(std::move(old_permitted.error()));
  // A successful check that yields no guard means the directory cannot be written, reported as
  // ReadOnly.
  if (!*old_permitted) co_return std::unexpected(Kind::ReadOnly);
  delegation::DelegationGuard old_guard = std::move(**old_permitted);

  std::optional<delegation::DelegationGuard> new_guard;
  // Within one parent a second check would only take a second guard on the same directory, so it
  // is skipped.
  if (new_parent != old_parent) {
    auto new_permitted = co_await evaluate_permissions_on_snapshot(*new_directory, access::MASK_WRITE, caller,
                                                                   DelegationCheck::Make);
    if (!new_permitted) co_return std::unexpected(std::move(new_permitted.error()));
    if (!*new_permitted) co_return std::unexpected(Kind::ReadOnly);
    new_guard = std::move(**new_permitted);
  }
  co_return co_await rename_skip_permissions(*old_directory, std::move(old_name), *new_directory,
                                             std::move(new_name), caller, std::move(old_guard),
                                             std::move(new_guard));
}

Result<void> OstrelFileSystem::rename_skip_permissions(const cache::InodeRef& old_parent,
                                                       DirectoryEntryName old_name,
                                                       const cache::InodeRef& new_parent,
                                                       DirectoryEntryName new_name,
                                                       std::optional<UnixUserV1> caller,
                                                       delegation::DelegationGuard old_guard,
                                                       std::optional<delegation::DelegationGuard> new_guard) const {
  const InodeIdV1 old_parent_id = old_parent.key();
  const InodeIdV1 new_parent_id = new_parent.key();
  const bool one_parent = old_parent_id == new_parent_id;

  auto source = co_await lookup_inode_skip_permissions(old_parent, old_name, caller);
  if (!source) co_return std::unexpected(std::move(source.error()));
  // Renaming a name onto itself only needs the entry to exist. Renaming "a" to "a" in one
  // directory succeeds with nothing queued if "a" exists, and gives NoSuchFile if not.
  if (one_parent && old_name == new_name) {
    if (!source->as_found()) co_return std::unexpected(Kind::NoSuchFile);
    co_return std::expected<void, err::FileError>{};
  }
  auto destination = co_await lookup_inode_skip_permissions(new_parent, new_name, caller);
  if (!destination) co_return std::unexpected(std::move(destination.error()));

  const std::optional<cache::InodeRef> moved = source->attributes();
  const std::optional<cache::InodeRef> clobbered = destination->attributes();
  // Onto another name of the same inode: nothing to do.
  if (moved && clobbered && moved->key() == clobbered->key()) co_return std::expected<void, err::FileError>{};

  // This runs before the source is known to exist, so a missing source with a non-empty directory
  // at the destination reports the emptiness error first.
  auto empty = co_await validate_directory_empty(*destination, caller);
  if (!empty) co_return std::unexpected(std::move(empty.error()));
  if (!moved) co_return std::unexpected(Kind::NoSuchFile);
  const InodeIdV1 moved_id = moved->key();
  const vfs::InodeType moved_type = moved->read()->inode_type;

  // A directory cannot be moved out of itself.
  if (moved_id == old_parent_id) co_return std::unexpected(Kind::InvalidArguments);
  if (clobbered) {
    // The server refuses to replace a directory by anything else and the reverse; a move it would refuse
    // must not succeed here and fail the whole file system at its commit.
    const bool replaces_directory = clobbered->read()->inode_type == vfs::InodeType::Directory;
    const bool moves_directory = moved_type == vfs::InodeType::Directory;
    if (moves_directory && !replaces_directory) co_return std::unexpected(Kind::NotDirectory);
    if (!moves_directory && replaces_directory) co_return std::unexpected(Kind::IsADirectory);
    // The old parent still held the moved name when the check found the destination empty; it has lost it
    // since.
    if (clobbered->key() == old_parent_id) co_return std::unexpected(Kind::ReadInconsistencyTryAgain);
    // Replacing the new parent with an entry inside it would remove the directory being written
    // into.
    if (clobbered->key() == new_parent_id) co_return std::unexpected(Kind::InvalidArguments);
  }

  std::optional<sollan_common::sync::AsyncMutexGuard<bool>> directory_move;
  // The mutex is held until the coroutine returns. Cross-parent directory moves therefore run
  // their ancestor walk and queue their transaction one at a time, so two moves cannot each pass
  // the check and together form a loop.
  if (moved_type == vfs::InodeType::Directory && !one_parent) {
    auto held = co_await directory_moves_->lock();
    directory_move.emplace(std::move(held));
    auto outside = co_await refuse_move_into_own_subtree(new_parent_id, moved_id);
    if (!outside) co_return std::unexpected(std::move(outside.error()));
  } else if (moved_id == new_parent_id) {
    co_return std::unexpected(Kind::InvalidArguments);
  }

  std::optional<err::FileError> refusal;
  {
    // When both parents are one inode it is locked once, through old_parent.
    const std::optional<cache::InodeRef> distinct_new_parent =
        one_parent ? std::nullopt : std::optional<cache::InodeRef>(new_parent);
    locker::LockSet set;
    const auto parent_attributes = set.inode_metadata(old_parent);
    const auto maybe_new_parent_attributes = set.optional_inode_metadata(distinct_new_parent);
    const auto source_attributes = set.inode_metadata(*moved);
    const auto maybe_destination_inode_metadata = set.optional_inode_metadata(clobbered);
    const auto source_inode_entry = set.directory_entry(source->entry());
    const auto destination_inode_entry = set.directory_entry(destination->entry());
    // Every lock is requested through one set before any value is taken, so the whole group is
    // held together.
    locker::LockedValues locked = set.lock();
    locker::InodeMetadataGuard old_parent_value = locked.take(parent_attributes);
    std::optional<locker::InodeMetadataGuard> new_parent_value = locked.take(maybe_new_parent_attributes);
    locker::InodeMetadataGuard moved_value = locked.take(source_attributes);
    std::optional<locker::InodeMetadataGuard> clobbered_value = locked.take(maybe_destination_inode_metadata);
    locker::DirectoryEntryGuard old_entry = locked.take(source_inode_entry);
    locker::DirectoryEntryGuard new_entry = locked.take(destination_inode_entry);

    // The lookups were made before the locks, so each entry is checked again against what they
    // found.
    const auto* old_positive = old_entry->as_positive();
    const auto* new_positive = new_entry->as_positive();
    const vfs::InodeAttributes& target_parent =
        new_parent_value ? (*new_parent_value)->attributes : old_parent_value->attributes;
    // A negative source entry means the name was removed meanwhile.
    if (old_positive == nullptr) {
      refusal = err::FileError(Kind::NoSuchFile);
    } else if (old_positive->inode_id != moved_id ||
               (clobbered ? new_positive == nullptr || new_positive->inode_id != clobbered->key()
                          : new_positive != nullptr)) {
      // Another operation changed one of the names since the lookups: the next attempt looks again.
      refusal = err::FileError(Kind::ReadInconsistencyTryAgain);
    } else if (target_parent.nlink == 0) {
      // The new parent's own removal went first.
      refusal = err::FileError(Kind::NoSuchFile);
    } else if (clobbered_value && (*clobbered_value)->inode_type == vfs::InodeType::Directory &&
               holds_local_entries(clobbered->key())) {
      refusal = err::FileError(Kind::DirectoryNotEmpty);
    }
    if (refusal) co_return std::unexpected(std::move(*refusal));

    // Both inodes' new attributes are worked out on copies first, so that a refusal changes nothing.
    const vfs::SystemTime now = vfs::SystemTime::now();
    std::optional<vfs::InodeAttributes> clobbered_attributes;
    bool clobbered_final_link = false;
    if (clobbered_value) {
      clobbered_attributes = (*clobbered_value)->attributes;
      // remove_link reports whether the link removed was the inode's last one.
      auto removed = clobbered_attributes->remove_link(new_parent_id, new_name, now);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      clobbered_final_link = *removed;
    }
    vfs::InodeAttributes moved_attributes = moved_value->attributes;
    // Unlink then link on the same copy, so a rename within one parent replaces the backpointer's
    // name rather than adding a second link.
    auto unlinked = moved_attributes.remove_link(old_parent_id, old_name, now);
    if (!unlinked) co_return std::unexpected(std::move(unlinked.error()));
    auto linked = moved_attributes.add_link(new_parent_id, new_name, now);
    if (!linked) co_return std::unexpected(std::move(linked.error()));

    // One nonce stamps every dirty mark and the transaction, which lets mark_cache_clean clean
    // both names in one step after the commit.
    const vfs::RequestNonce nonce = get_next_request_nonce();
    transaction::FileSystemTransaction transaction = transaction::FileSystemTransaction::empty(nonce);
    std::optional<rename::ClobberedInodeDetails> clobber;
    if (clobbered_value) {
      cache::InodeMetadata& replaced = **clobbered_value;
      replaced.mark_dirty(nonce);
      replaced.attributes = std::move(*clobbered_attributes);
      // An inode that lost its last link is marked deleted and its attributes are not sent; one
      // with links left sends its reduced attributes.
      if (clobbered_final_link) {
        replaced.is_deleted = true;
      } else {
        transaction.add_attributes(*clobbered, replaced.attributes);
      }
      clobber = rename::ClobberedInodeDetails{clobbered->key(), replaced.inode_type, clobbered_final_link};
    }
    moved_value->mark_dirty(nonce);
    moved_value->attributes = std::move(moved_attributes);

    *old_entry = cache::directory::DirectoryEntryValue::negative(cache::CacheValidity::Dirty{nonce});
    *new_entry =
        cache::directory::DirectoryEntryValue::positive(new_name, moved_id, cache::CacheValidity::Dirty{nonce});

    // Both parents get the same ctime and mtime as the moved inode's link change, and each is
    // added to the transaction.
    const auto touch_parent = [&](const cache::InodeRef& reference, cache::InodeMetadata& value) {
      value.mark_dirty(nonce);
      value.attributes.ctime = now;
      value.attributes.mtime = now;
      transaction.add_attributes(reference, value.attributes);
    };
    touch_parent(old_parent, *old_parent_value);
    if (new_parent_value) touch_parent(new_parent, **new_parent_value);
    transaction.add_attributes(*moved, moved_value->attributes);

    transaction.set_command(rename::RenameEntry{moved_id, moved_type, old_parent_id, old_name, new_parent_id,
                                                new_name, clobber});
    // The guards move into the transaction, so the delegations stay held until it syncs rather
    // than until this function returns.
    transaction.add_sync_guard(std::move(old_guard));
    if (new_guard) transaction.add_sync_guard(std::move(*new_guard));
    delegations_->note_inode_moved(moved_id, moved_type);
    // No file data reference is passed, since a rename changes no file contents.
    scheduler_->queue_transaction(std::move(transaction), std::nullopt);
  }
  co_return std::expected<void, err::FileError>{};
}

// Follows only the first backpointer of each ancestor. Moving directory 7 into 12 whose
// first-backpointer chain is 12, 9, 7 is refused when the walk reaches 7. The walk also stops at
// the root, at an inode already visited, or at one with no backpointers, and then allows the move.
Result<void> OstrelFileSystem::refuse_move_into_own_subtree(InodeIdV1 directory, InodeIdV1 target) const {
  std::unordered_set<InodeIdV1> visited;
  InodeIdV1 current = directory;
  for (;;) {
    if (current == target) co_return std::unexpected(Kind::InvalidArguments);
    if (current == kRoot || !visited.insert(current).second) break;
    // Loaded with no caller, so ancestors the caller may not read still take part in the walk.
    auto loaded = co_await get_or_load_attributes(current, std::nullopt);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Copied out of the read view so the next load does not depend on this inode staying readable.
    const std::vector<vfs::InodeBackpointer> backpointers = loaded->read()->attributes.backpointers;
    if (backpointers.empty()) break;
    current = backpointers.front().parent_inode_id;
  }
  co_return std::expected<void, err::FileError>{};
}

}  // namespace ostrel_client::operations
