/*
 * Creates a new entry and inode under a parent directory, on one of two paths chosen by the
 * delegation check on the parent's path. `create` validates the name once and repeats
 * `create_inner` after a pause while an attempt reports a read inconsistency. `create_inner` loads
 * the parent and applies setgid inheritance to new directories. Under a held delegation guard,
 * `create_with_delegation` and `create_skip_permissions` allocate the inode in the cache and queue
 * a link transaction for the scheduler. While new delegations are blocked, `conditional_create`
 * asks the server to create the inode and then records its answer in the cache. Both paths return
 * the new id with its attributes.
 */
#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

#include "ostrel_client/locker.h"
#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/entry_name.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/operations/link.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace {

using cache::engine::TryInsertKind;
using sollan_common::debug::dbg;

constexpr std::string_view log_target = "ostrel_client::operations::create";
// The setgid mode bit: a directory created under a parent that carries it takes the parent's group
// and keeps the bit itself.
constexpr std::uint16_t SET_GROUP_ID = 02000;

// Stops the program with a message for a try_insert outcome the caller has already ruled out;
// callers handle Inserted, and Found where they accept it, before calling this.
[[noreturn]] void unexpected_insert(TryInsertKind kind, sollan_common::types::InodeIdV1 inode) {
  switch (kind) {
    case TryInsertKind::NoSpace:
      sollan_common::panic(
          "internal error: entered unreachable code: try_insert is being called with a cache reservation and "
          "should not return NoSpace");
    case TryInsertKind::Replaced:
      sollan_common::panic(
          "internal error: entered unreachable code: try_insert is being called with a new InodeId({}) and "
          "should not return Replaced",
          dbg(inode));
    case TryInsertKind::OverwriteRejected:
      sollan_common::panic(
          "internal error: entered unreachable code: try_insert is being called with a new InodeId({}) and "
          "should not return OverwriteRejected",
          dbg(inode));
    default:
      sollan_common::panic(
          "internal error: entered unreachable code: try_insert is being called with a new InodeId({}) and "
          "should not return Found",
          dbg(inode));
  }
}

// The server chose the new inode's id when it answered the reservation; an id that the client knows
// already belongs to another inode, whose cached state must not be taken over.
err::FileError known_new_id(sollan_common::types::InodeIdV1 inode) {
  return err::FileError::server_error(
      fmt::format("Reserved inode id {} for a new inode is already in use", dbg(inode)));
}

// A directory whose link count has dropped to zero has been removed; both creation paths refuse to
// add an entry to it with NoSuchFile.
bool is_deleted_directory(const vfs::InodeAttributes& attributes) {
  return attributes.nlink == 0;
}

}  // namespace

// The name is checked once, before any attempt. Attempts repeat only while they fail with
// ReadInconsistencyTryAgain, with a pause of READ_INCONSISTENCY_RETRY_DELAY between them; any
// success or other error ends the loop. The attempt counter feeds only the log and sets no limit.
Result<OstrelFileSystem::CreateResult> OstrelFileSystem::create(InodeIdV1 parent, DirectoryEntryName name,
                                                                vfs::CreateInodeParams params,
                                                                std::optional<UnixUserV1> caller) const {
  if (auto valid = validate_entry_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  const service::network::Sleep pause = service::network::timer_sleep();
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto result = co_await create_inner(parent, name, params, caller);
    if (result || result.error().kind() != err::FileError::Kind::ReadInconsistencyTryAgain) co_return result;
    OSTREL_LOG_DEBUG(log_target, "create: read inconsistency detected (attempt {}), retrying...", attempt);
    co_await pause(READ_INCONSISTENCY_RETRY_DELAY);
  }
}

Result<OstrelFileSystem::CreateResult> OstrelFileSystem::create_inner(InodeIdV1 parent, DirectoryEntryName name,
                                                                      vfs::CreateInodeParams params,
                                                                      std::optional<UnixUserV1> caller) const {
  // A cache in a failed state refuses every attempt before any work is done.
  if (auto refused = refuse_if_failed(); !refused) co_return std::unexpected(std::move(refused.error()));
  // The inode id in these attributes is not final; each path sets it once it has drawn a new id.
  vfs::InodeAttributes attributes = std::move(params).to_attributes(parent, name);
  auto directory = co_await get_or_load_attributes(parent, caller);
  if (!directory) co_return std::unexpected(std::move(directory.error()));

  // Only new directories inherit: with a parent mode of 02775, the child takes the parent's gid
  // and gets 02000 ORed into its mode, so its own subdirectories inherit in turn.
  if (attributes.inode_type == vfs::InodeType::Directory) {
    const auto parent_value = directory->read();
    if ((parent_value->attributes.mode & SET_GROUP_ID) != 0) {
      attributes.gid = parent_value->attributes.gid;
      attributes.mode |= SET_GROUP_ID;
    }
  }

  // With NewDelegations::Block the answer is either a guard for a delegation already covering the
  // path or a block guard; the third outcome cannot come back, hence the panic at the end.
  auto checked = co_await check_for_delegation_on_inode_path(*directory, NewDelegations::Block);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto answer = std::move(*checked).into_variant();
  if (auto* guard = std::get_if<delegation::DelegationGuard>(&answer)) {
    // Held until the attempt ends.
    const delegation::DelegationGuard path_guard = std::move(*guard);
    co_return co_await create_with_delegation(parent, std::move(name), std::move(attributes), caller);
  }
  if (auto* block = std::get_if<delegation::DelegationBlockGuard>(&answer)) {
    // No checkout may make a delegation on the parent's path while the server creates the inode.
    const delegation::DelegationBlockGuard held = std::move(*block);
    co_return co_await conditional_create(parent, std::move(name), std::move(attributes), caller);
  }
  sollan_common::panic(
      "internal error: entered unreachable code: We requested that new delegations be blocked, so it's not "
      "possible to return NoDelegation.");
}

// Reloads the parent and checks write permission on its cached snapshot; DelegationCheck::Make
// turns a permitted check into a delegation guard. An outer error is passed on, an empty inner
// value becomes ReadOnly, and the guard moves on into the queued transaction.
Result<OstrelFileSystem::CreateResult> OstrelFileSystem::create_with_delegation(
    InodeIdV1 parent, DirectoryEntryName name, vfs::InodeAttributes attributes,
    std::optional<UnixUserV1> caller) const {
  auto directory = co_await get_or_load_attributes(parent, caller);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto permitted = co_await evaluate_permissions_on_snapshot(*directory, access::MASK_WRITE, caller,
                                                             DelegationCheck::Make);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  if (!*permitted) co_return std::unexpected(err::FileError::Kind::ReadOnly);
  delegation::DelegationGuard guard = std::move(**permitted);
  co_return co_await create_skip_permissions(*directory, std::move(name), std::move(attributes), caller,
                                             std::move(guard));
}

// Creates the inode locally, without a server round trip. It looks up the name for its entry slot
// and draws a new id. It inserts a dirty, never-expiring entry that is not known to the server.
// Then, under the parent, child and entry locks, it turns the negative entry positive and queues a
// link transaction that carries the delegation guard. The result returns before the server has
// seen the change.
Result<OstrelFileSystem::CreateResult> OstrelFileSystem::create_skip_permissions(
    const cache::InodeRef& parent, DirectoryEntryName name, vfs::InodeAttributes attributes,
    std::optional<UnixUserV1> caller, delegation::DelegationGuard guard) const {
  const InodeIdV1 parent_id = parent.key();
  // Whether the name is free is decided later from the locked entry, not from this lookup's
  // result.
  auto looked_up = co_await lookup_inode_skip_permissions(parent, name, caller);
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));

  const InodeIdV1 new_id = co_await inode_ids_.get_new_inode_id();
  attributes.inode_id = new_id;
  const vfs::InodeType inode_type = attributes.inode_type;

  // The reservation is taken first so the insert cannot fail for lack of space, which is why
  // NoSpace counts as unreachable below.
  auto reservation = co_await cache_.inode_cache().reserve_one(new_id);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto inserted = cache_.inode_cache().get_or_try_insert_with(new_id, std::move(*reservation), [&] {
    return cache::InodeMetadata{.inode_type = inode_type,
                                .attributes = attributes,
                                .validity = cache::CacheValidity::NeverExpires{},
                                .is_deleted = false,
                                .known_to_server = false};
  });
  // Found means the cache already holds an inode under the fresh id; this is reported as a server
  // error rather than taking over that inode's state.
  if (inserted.kind() == TryInsertKind::Found) co_return std::unexpected(known_new_id(new_id));
  if (inserted.kind() != TryInsertKind::Inserted) unexpected_insert(inserted.kind(), new_id);
  const cache::InodeRef child = std::move(*std::move(inserted).take_reference());

  std::optional<err::FileError> refusal;
  {
    // The parent, child and entry locks are taken together, and every check and write up to the
    // closing brace runs while all three are held.
    locker::EntryChangeGuards locked = locker::lock_entry_change(parent, child, looked_up->entry());
    locker::InodeMetadataGuard& child_value = locked.child;
    locker::InodeMetadataGuard& parent_value = locked.parent;
    locker::DirectoryEntryGuard& entry = locked.entry;

    if (is_deleted_directory(parent_value->attributes)) {
      // The parent's own unlink went first: a new entry there would never reach the server.
      refusal = err::FileError(err::FileError::Kind::NoSuchFile);
    } else if (entry->as_negative() == nullptr) {
      refusal = err::FileError(err::FileError::Kind::FileExists);
    } else {
      OSTREL_LOG_INFO(log_target,
                      "create_skip_permissions: creating new inode {} for {} in parent {} (lookup returned "
                      "EntryNotFound, inode_type={})",
                      dbg(new_id), dbg(name), dbg(parent_id), dbg(inode_type));
      // One nonce marks the entry, the child's metadata and the transaction, which ties the dirty
      // state of both to this commit.
      const vfs::RequestNonce nonce = get_next_request_nonce();
      *entry = cache::directory::DirectoryEntryValue::positive(name, new_id, cache::CacheValidity::Dirty{nonce});
      if (child_value->attributes.nlink == 0) {
        sollan_common::panic("assertion failed: child_attributes.attributes.nlink > 0");
      }
      child_value->mark_dirty(nonce);
      transaction::FileSystemTransaction transaction =
          transaction::FileSystemTransaction(nonce, link::LinkOperation{.parent_id = parent_id,
                                                                        .name = name,
                                                                        .target_inode_id = new_id,
                                                                        .is_create = true,
                                                                        .inode_type = inode_type})
              .with_guard(std::move(guard));
      // The transaction carries the child's attributes as they stand under the lock.
      transaction.add_attributes(child, child_value->attributes);
      scheduler_->queue_transaction(std::move(transaction), std::nullopt);
    }
  }
  // The removal runs after the locks are released at the closing brace.
  if (refusal) {
    // The id is never used again, and its entry, unknown to the server, could never be evicted.
    (void)cache_.inode_cache().remove(new_id);
    co_return std::unexpected(std::move(*refusal));
  }
  // These are the caller's attributes with the new id set, the same values the cache entry was
  // built from.
  co_return CreateResult{new_id, std::move(attributes)};
}

// Creates through the server while no delegation covers the path. It checks write permission on
// the parent's attributes without delegations. It makes sure the name has a cache entry and
// records that entry's validity while it is negative. Then it asks the server to create the inode
// with a freshly drawn id. On success the entry becomes positive and the inode is stored clean
// with the server's journal nonce.
Result<OstrelFileSystem::CreateResult> OstrelFileSystem::conditional_create(
    InodeIdV1 parent, DirectoryEntryName name, vfs::InodeAttributes attributes,
    std::optional<UnixUserV1> caller) const {
  auto directory = co_await get_or_load_attributes(parent, caller);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  const vfs::InodeAttributes parent_attributes = directory->read()->attributes;
  auto permitted = access::evaluate_permissions_without_delegations(access::MASK_WRITE, parent_attributes, caller);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  // The deleted-parent check runs after the permission check, so a caller without write access
  // gets the permission error first.
  if (is_deleted_directory(parent_attributes)) co_return std::unexpected(err::FileError::Kind::NoSuchFile);

  const cache::directory::DirectoryEntryCache& directories = cache_.directory_cache();
  auto reservation = co_await directories.reserve_entry(parent, name);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  const cache::CacheValidity absent_validity = cache_.clean_validity(std::nullopt);
  // get_or_insert returns the existing entry if there is one, otherwise a negative entry with
  // clean validity.
  std::optional<cache::directory::DirectoryEntryRef> entry = directories.get_or_insert(
      parent, name, cache::directory::DirectoryEntryValue::negative(absent_validity), std::move(*reservation));
  if (!entry) sollan_common::panic("internal error: entered unreachable code: get_or_insert cannot return None");
  // seen holds the negative entry's validity so that it can be compared after the server call; a
  // positive entry gives nullopt and ends the attempt with FileExists.
  const std::optional<cache::CacheValidity> seen = [&]() -> std::optional<cache::CacheValidity> {
    const auto value = entry->read();
    if (value->as_negative() == nullptr) return std::nullopt;
    return value->validity();
  }();
  if (!seen) co_return std::unexpected(err::FileError::Kind::FileExists);

  const InodeIdV1 new_id = co_await inode_ids_.get_new_inode_id();
  // Here a known id is caught before the server is asked, not after allocation as on the delegated
  // path.
  if (cache_.inode_cache().get(new_id)) co_return std::unexpected(known_new_id(new_id));
  attributes.inode_id = new_id;
  const vfs::InodeType inode_type = attributes.inode_type;
  // A copy is sent, so attributes stays usable for the cache entry and the result.
  const vfs::InodeAttributes sent = attributes;
  auto created = co_await service_->conditional_create(parent, name, new_id, sent, caller);
  if (!created) {
    // The server knows better than the absence cached for the name: the next lookup asks it.
    {
      auto value = entry->write();
      // The entry is expired only when it is still negative with the validity seen before the
      // call, so a change another operation made meanwhile is not undone.
      if (value->as_negative() != nullptr && value->validity() == *seen) value->expire_if_clean(cache_.now());
    }
    co_return std::unexpected(std::move(created.error()));
  }
  // created->first lists the inodes the server delegated in its answer; the journal nonce makes
  // the new inode's cached attributes clean at that point.
  const vfs::JournalNonce journal_nonce = created->second;

  // Unlike the delegated path, Found is accepted below, because the inode now exists on the
  // server; its value is overwritten under the lock in either case.
  auto inode_reservation = co_await cache_.inode_cache().reserve_one(new_id);
  if (!inode_reservation) co_return std::unexpected(std::move(inode_reservation.error()));
  auto stored = cache_.inode_cache().get_or_try_insert_with(new_id, std::move(*inode_reservation), [&] {
    return cache::InodeMetadata{.inode_type = inode_type,
                                .attributes = attributes,
                                .validity = cache_.clean_validity(journal_nonce),
                                .is_deleted = false,
                                .known_to_server = true};
  });
  if (stored.kind() != TryInsertKind::Found && stored.kind() != TryInsertKind::Inserted) {
    unexpected_insert(stored.kind(), new_id);
  }
  const cache::InodeRef child = std::move(*std::move(stored).take_reference());
  {
    // The entry and inode locks are taken by one lock() call. The entry then becomes positive and
    // clean, and the inode gets the server-confirmed attributes, whatever a concurrent insert had
    // left in either.
    locker::LockSet set;
    const auto entry_slot = set.directory_entry(*entry);
    const auto attribute = set.inode_metadata(child);
    locker::LockedValues locked = set.lock();
    locker::DirectoryEntryGuard entry_value = locked.take(entry_slot);
    locker::InodeMetadataGuard child_value = locked.take(attribute);
    *entry_value = cache::directory::DirectoryEntryValue::positive(name, new_id, cache_.clean_validity(std::nullopt));
    *child_value = cache::InodeMetadata{.inode_type = inode_type,
                                        .attributes = attributes,
                                        .validity = cache_.clean_validity(journal_nonce),
                                        .is_deleted = false,
                                        .known_to_server = true};
  }

  // Each inode the server delegated is recorded as active; an inode other than the new one is
  // recorded too, after a warning.
  for (const InodeIdV1 delegated : created->first) {
    if (delegated != new_id) {
      OSTREL_LOG_WARN(log_target,
                      "Server issued us a delegation for unrelated inode {} during conditional operation for "
                      "inode {}",
                      dbg(delegated), dbg(new_id));
    }
    delegations_->note_active_delegation_from_server(delegated);
  }
  co_return CreateResult{new_id, std::move(attributes)};
}

}  // namespace ostrel_client::operations
