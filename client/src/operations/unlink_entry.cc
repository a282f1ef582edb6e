#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ostrel_client/locker.h"
#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/entry_name.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/operations/rename.h"
#include "ostrel_client/operations/unlink.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace {

using sollan_common::debug::dbg;
using sollan_common::types::DirectoryEntryName;
using sollan_common::types::InodeIdV1;

constexpr std::string_view log_target = "ostrel_client::operations::unlink";
constexpr std::string_view UNLINKED_DIRECTORY = "unlinked";

// Unique among the names any unlink of any client makes: the inode, the instant and a random number.
DirectoryEntryName silly_name(InodeIdV1 inode) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t nanoseconds =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  thread_local std::mt19937_64 random{std::random_device{}()};
  return DirectoryEntryName(fmt::format("{}_{}_{}", inode.value, nanoseconds, random()));
}

vfs::InodeAttributes unlinked_directory_attributes(InodeIdV1 client_directory,
                                                   std::optional<sollan_common::types::UnixUserV1> caller) {
  vfs::CreateInodeParams params;
  params.inode_type = vfs::InodeType::Directory;
  params.mode = 0755;
  if (caller) {
    params.uid = static_cast<std::uint16_t>(caller->uid);
    params.gid = static_cast<std::uint16_t>(caller->gid);
  }
  return std::move(params).to_attributes(client_directory, DirectoryEntryName(UNLINKED_DIRECTORY));
}

}  // namespace

Result<void> OstrelFileSystem::unlink(InodeIdV1 parent, DirectoryEntryName name,
                                      std::optional<UnixUserV1> caller) const {
  if (auto valid = validate_entry_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  const service::network::Sleep pause = service::network::timer_sleep();
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto result = co_await unlink_inner(parent, name, caller);
    if (result || result.error().kind() != err::FileError::Kind::ReadInconsistencyTryAgain) co_return result;
    OSTREL_LOG_DEBUG(log_target, "unlink: read inconsistency detected (attempt {}), retrying...", attempt);
    co_await pause(READ_INCONSISTENCY_RETRY_DELAY);
  }
}

Result<void> OstrelFileSystem::unlink_inner(InodeIdV1 parent, DirectoryEntryName name,
                                            std::optional<UnixUserV1> caller) const {
  OSTREL_LOG_TRACE(log_target, "[UNLINK DEBUG] Starting unlink() for parent={}, name={}", dbg(parent), dbg(name));
  if (auto refused = refuse_if_failed(); !refused) co_return std::unexpected(std::move(refused.error()));
  auto directory = co_await get_or_load_attributes(parent, caller);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto permitted = co_await evaluate_permissions_on_snapshot(*directory, access::MASK_WRITE, caller,
                                                             DelegationCheck::Make);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  if (!*permitted) co_return std::unexpected(err::FileError::Kind::ReadOnly);
  delegation::DelegationGuard guard = std::move(**permitted);
  co_return co_await unlink_skip_permissions(*directory, std::move(name), caller, std::move(guard));
}

Result<void> OstrelFileSystem::unlink_skip_permissions(const cache::InodeRef& parent, DirectoryEntryName name,
                                                       std::optional<UnixUserV1> caller,
                                                       delegation::DelegationGuard guard) const {
  const InodeIdV1 parent_id = parent.key();
  OSTREL_LOG_TRACE(log_target, "[UNLINK DEBUG] Starting unlink_skip_permissions for parent={}, name={}",
                   dbg(parent_id), dbg(name));
  auto looked_up = co_await lookup_inode_skip_permissions(parent, name, caller);
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
  const std::optional<cache::InodeRef> found = looked_up->attributes();
  if (found && (found->key() == parent_id || found->key() == InodeIdV1{0})) {
    // No sound server names a directory as its own entry, or an inode 0: such an answer must fail the
    // unlink, not stop it on locking the same inode twice.
    co_return std::unexpected(err::FileError::server_error(fmt::format(
        "Entry {} of directory {} names inode {}", dbg(name), dbg(parent_id), dbg(found->key()))));
  }

  const auto client_directory = known_client_directory();
  if (!client_directory) co_return std::unexpected(client_directory.error());
  DirectoryEntryName unlinked_name(UNLINKED_DIRECTORY);
  auto unlinked = co_await create_or_lookup_directory(*client_directory, std::move(unlinked_name), caller);
  if (!unlinked) co_return std::unexpected(std::move(unlinked.error()));

  const DirectoryEntryName renamed_name = silly_name(found ? found->key() : InodeIdV1{0});
  // Taken before the locks, so that its wait for room never happens under them.
  auto silly_reservation = co_await cache_.directory_cache().reserve_entry(*unlinked, renamed_name);
  if (!silly_reservation) co_return std::unexpected(std::move(silly_reservation.error()));

  auto empty = co_await validate_directory_empty(*looked_up, caller);
  if (!empty) co_return std::unexpected(std::move(empty.error()));
  if (!found) co_return std::unexpected(err::FileError::Kind::NoSuchFile);
  const cache::InodeRef& child = *found;
  const InodeIdV1 child_id = child.key();

  // The move aside links the file into the "unlinked" directory, a change the server takes only under
  // the delegation that covers that directory. Held until the move is committed, so that the directory
  // cannot be checked in between; without it the move could never be committed, and its failure would fail
  // the whole file system.
  std::optional<delegation::DelegationGuard> unlinked_guard;
  if (moves_aside(*child.read())) {
    auto covering = co_await guard_unlinked_directory(*unlinked, caller);
    if (!covering && covering.error().kind() == err::FileError::Kind::ReadOnly) {
      // The client's own directory went back with a check-in of every delegation. It is this client's, so
      // the client checks it out again, without this attempt's guard: a check-in of every delegation waits
      // for that guard, and keeps checkouts waiting until it has ended. The next attempt finds it.
      { const delegation::DelegationGuard released = std::move(guard); }
      auto taken = co_await check_out_client_directory(*client_directory);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      co_return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
    }
    if (!covering) co_return std::unexpected(std::move(covering.error()));
    unlinked_guard = std::move(*covering);
  }

  std::optional<err::FileError> refusal;
  {
    locker::EntryChangeGuards locked = locker::lock_entry_change(parent, child, looked_up->entry());
    locker::InodeMetadataGuard& parent_value = locked.parent;
    locker::InodeMetadataGuard& child_value = locked.child;
    locker::DirectoryEntryGuard& entry = locked.entry;

    const cache::directory::CachedDirectoryEntry* positive = entry->as_positive();
    if (positive == nullptr || positive->inode_id != child_id) {
      // Another operation removed or replaced the name since the lookup: the next attempt looks again.
      refusal = err::FileError(err::FileError::Kind::ReadInconsistencyTryAgain);
    } else if (child_value->inode_type == vfs::InodeType::Directory && holds_local_entries(child_id)) {
      // An entry made in the directory after the emptiness check.
      refusal = err::FileError(err::FileError::Kind::DirectoryNotEmpty);
    }
    if (refusal) co_return std::unexpected(std::move(*refusal));
    if (child_value->inode_type == vfs::InodeType::File && child_value->attributes.nlink == 1) {
      OSTREL_LOG_TRACE(log_target, "[UNLINK DEBUG] About to check if file is open: {} --> {}", dbg(child_id),
                       dbg(*handles_));
    }
    const bool still_open = moves_aside(*child_value);
    if (still_open && !unlinked_guard) {
      // Opened since the check above: the next attempt takes the delegation that the move needs.
      co_return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
    }

    const vfs::SystemTime now = vfs::SystemTime::now();
    const vfs::RequestNonce nonce = get_next_request_nonce();
    auto removed = child_value->attributes.remove_link(parent_id, name, now);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    const bool is_last_link = *removed;
    if (!is_last_link) child_value->mark_dirty(nonce);
    *entry = cache::directory::DirectoryEntryValue::negative(cache::CacheValidity::Dirty{nonce});
    parent_value->attributes.ctime = vfs::SystemTime::now();

    const vfs::InodeType child_type = child_value->inode_type;
    transaction::FileSystemTransaction transaction = transaction::FileSystemTransaction::empty(nonce);
    if (still_open) {
      // Its handles keep working on the inode, which lives on under a unique name until the last one goes.
      auto inserted =
          cache_.directory_cache().insert(*unlinked, renamed_name, child_id, std::move(*silly_reservation),
                                          cache::directory::LocalChange{nonce});
      if (inserted.kind() != cache::engine::TryInsertKind::Inserted) {
        sollan_common::panic("inserting a unique directory entry with a reservation should always succeed");
      }
      handles_->mark_silly_renamed(child_id, *unlinked, renamed_name);
      auto relinked = child_value->attributes.add_link(*unlinked, renamed_name, now);
      if (!relinked) co_return std::unexpected(std::move(relinked.error()));
      transaction.set_command(
          rename::RenameEntry{child_id, child_type, parent_id, name, *unlinked, renamed_name, std::nullopt});
      transaction.add_attributes(parent, parent_value->attributes);
      transaction.add_attributes(child, child_value->attributes);
      transaction.add_sync_guard(std::move(guard));
      transaction.add_sync_guard(std::move(*unlinked_guard));
    } else {
      transaction.set_command(unlink::UnlinkInode{child_id, child_type, parent_id, name, is_last_link});
      if (!is_last_link) transaction.add_attributes(child, child_value->attributes);
      transaction.add_sync_guard(std::move(guard));
      if (is_last_link) delegations_->force_remove_delegation(child_id);
    }
    scheduler_->queue_transaction(std::move(transaction), std::nullopt);
  }
  co_return std::expected<void, err::FileError>{};
}

Result<delegation::DelegationGuard> OstrelFileSystem::guard_unlinked_directory(
    InodeIdV1 unlinked, std::optional<UnixUserV1> caller) const {
  auto directory = co_await get_or_load_attributes(unlinked, caller);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto covered = co_await check_for_delegation_on_inode_path(*directory, NewDelegations::Allow);
  if (!covered) co_return std::unexpected(std::move(covered.error()));
  co_return std::move(*covered).get_guard();
}

bool OstrelFileSystem::moves_aside(const cache::InodeMetadata& child) const {
  return child.inode_type == vfs::InodeType::File && child.attributes.nlink == 1 &&
         handles_->has_open_file_handles(child.attributes.inode_id);
}

Result<InodeIdV1> OstrelFileSystem::create_or_lookup_directory(InodeIdV1 directory, DirectoryEntryName name,
                                                               std::optional<UnixUserV1> caller) const {
  auto looked_up = co_await lookup_inode(directory, name, caller);
  if (looked_up && looked_up->as_found()) co_return looked_up->unwrap_attributes().key();
  if (!looked_up && looked_up.error().kind() != err::FileError::Kind::NoSuchFile) {
    co_return std::unexpected(std::move(looked_up.error()));
  }

  vfs::InodeAttributes attributes = unlinked_directory_attributes(directory, caller);
  auto created = co_await conditional_create(directory, name, std::move(attributes), caller);
  if (created) co_return created->first;
  if (created.error().kind() != err::FileError::Kind::FileExists) co_return std::unexpected(std::move(created.error()));

  // Made meanwhile by another operation: the absence cached for the name is outdated.
  if (std::optional<cache::directory::DirectoryEntryRef> cached = cache_.directory_cache().lookup(directory, name)) {
    auto value = cached->write();
    if (value->as_negative() != nullptr && !value->is_dirty()) value->expire_if_clean(cache_.now());
  }
  auto again = co_await lookup_inode(directory, std::move(name), caller);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (!again->as_found()) {
    // This client's own removal of the name, not yet committed, stands.
    if (again->entry().read()->is_dirty()) co_return std::unexpected(err::FileError::Kind::NoSuchFile);
    // The server has just reported the name, so an absence it answered is outdated: an answer to a lookup
    // sent before the directory was made, recorded after the expiry above. The operation looks again.
    co_return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
  }
  co_return again->unwrap_attributes().key();
}

}  // namespace ostrel_client::operations
