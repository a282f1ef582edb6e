/*
 * Changes an inode's mode, owner, group, size and times. AttributeChange records the request, with
 * range checks on mode and ids. try_update_attributes applies it to a copy of the attributes and
 * enforces who may change what. apply_locked writes the result under the inode's metadata lock and
 * queues a transaction, with a matching change to the file data cache when the size changes.
 * setattr_inner loads the inode, reserves its data entry and takes a delegation guard first.
 * setattr repeats the whole attempt while it reports a read inconsistency.
 */
#include "ostrel_client/operations/setattr.h"

#include <fmt/format.h>

#include <utility>

#include "ostrel_client/locker.h"
#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/file_range.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/operations/write.h"
#include "ostrel_client/service/network/retry.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace setattr {

using sollan_common::debug::dbg;

// Each kind writes a fixed label; only Given also prints the time it carries.
void debug_fmt(std::string& out, const SetTime& time) {
  switch (time.kind) {
    case SetTime::Kind::Unchanged:
      out.append("Unchanged");
      return;
    case SetTime::Kind::Now:
      out.append("Now");
      return;
    case SetTime::Kind::Given:
      out.append("Given(");
      sollan_common::debug::append(out, time.time);
      out.push_back(')');
      return;
  }
}

std::string AttributeOutOfRange::message() const {
  // The mode and its limit are shown in octal, as modes are usually written.
  if (field == Field::Mode) return fmt::format("mode 0o{:o} exceeds maximum value 0o{:o}", value, MAX_MODE);
  return fmt::format("{} {} exceeds maximum value {}", field == Field::Uid ? "uid" : "gid", value, MAX_ID);
}

std::expected<void, AttributeOutOfRange> AttributeChange::set_mode_and_ids(std::optional<std::uint64_t> new_mode,
                                                                           std::optional<std::uint64_t> new_uid,
                                                                           std::optional<std::uint64_t> new_gid) {
  using Field = AttributeOutOfRange::Field;
  // All three values are checked before any is stored, so a refusal leaves the change as it was: a
  // valid uid with an out-of-range gid stores neither. The checks against MAX_ID and MAX_MODE
  // bound the values cast to 16 bits below.
  if (new_uid && *new_uid > MAX_ID) return std::unexpected(AttributeOutOfRange{Field::Uid, *new_uid});
  if (new_gid && *new_gid > MAX_ID) return std::unexpected(AttributeOutOfRange{Field::Gid, *new_gid});
  if (new_mode && *new_mode > MAX_MODE) return std::unexpected(AttributeOutOfRange{Field::Mode, *new_mode});
  if (new_mode) mode = static_cast<std::uint16_t>(*new_mode);
  if (new_uid) uid = static_cast<std::uint16_t>(*new_uid);
  if (new_gid) gid = static_cast<std::uint16_t>(*new_gid);
  return {};
}

void debug_fmt(std::string& out, const AttributeChange& change) {
  sollan_common::debug::StructWriter(out, "AttributeChange")
      .field("mode", change.mode)
      .field("uid", change.uid)
      .field("gid", change.gid)
      .field("size", change.size)
      .field("atime", change.atime)
      .field("mtime", change.mtime)
      .field("ctime", change.ctime)
      .finish();
}

std::expected<SizeGrowth, err::FileError> try_update_attributes(vfs::InodeAttributes& attributes,
                                                                const AttributeChange& change, vfs::SystemTime now,
                                                                sollan_common::types::UnixUserV1 user) {
  using Kind = err::FileError::Kind;
  // An inode with no links left counts as gone.
  if (attributes.nlink == 0) return std::unexpected(Kind::NoSuchFile);
  // The server refuses a size of anything but a file, and a refused commit would fail the whole file system.
  if (change.size && attributes.inode_type != vfs::InodeType::File) {
    return std::unexpected(attributes.inode_type == vfs::InodeType::Directory ? Kind::IsADirectory
                                                                              : Kind::InvalidArguments);
  }

  // The owner and group before the change are kept, so each permission check below judges the
  // caller against the file as it was, not as requested.
  const std::uint32_t old_owner = attributes.uid;
  const std::uint32_t old_group = attributes.gid;
  std::optional<std::uint16_t> owner_before_update;
  std::optional<std::uint16_t> group_before_update;
  SizeGrowth growth;
  if (change.mode) attributes.mode = *change.mode;
  if (change.uid) {
    owner_before_update = attributes.uid;
    attributes.uid = *change.uid;
  }
  if (change.gid) {
    group_before_update = attributes.gid;
    attributes.gid = *change.gid;
  }
  if (change.size) {
    // Only growth is recorded, with its length. Going from 100 to 250 bytes gives zero_fill_length
    // 150; a shrink or an equal size leaves growth at its default.
    if (*change.size > attributes.size) {
      growth = SizeGrowth{.grew = true, .zero_fill_length = *change.size - attributes.size};
      OSTREL_LOG_TRACE(log_target, "setattr: truncate up, zeroing from {} to {}", attributes.size, *change.size);
    }
    attributes.size = *change.size;
    // A size change sets mtime to now, but a Given mtime in the loop below still overrides it.
    attributes.mtime = now;
  }
  // Unchanged leaves the time alone; Now and Given overwrite it.
  for (auto [set, time] : {std::pair{&change.atime, &attributes.atime}, std::pair{&change.mtime, &attributes.mtime}}) {
    if (set->kind == SetTime::Kind::Now) *time = now;
    if (set->kind == SetTime::Kind::Given) *time = set->time;
  }
  // Every accepted change updates ctime, to now unless the change gives one.
  attributes.ctime = change.ctime.value_or(now);

  const bool set_mode = change.mode.has_value();
  const bool set_client_time =
      change.atime.kind == SetTime::Kind::Given || change.mtime.kind == SetTime::Kind::Given;
  const bool time_now = change.atime.kind == SetTime::Kind::Now || change.mtime.kind == SetTime::Kind::Now;
  OSTREL_LOG_TRACE(log_target,
                   "setattr: owner_before_update: {}, group_before_update: {}, set_mode: {}, set_client_time: {}, "
                   "user_context: {}, attributes_to_update: {}",
                   dbg(owner_before_update), dbg(group_before_update), set_mode, set_client_time, dbg(user),
                   dbg(change));

  // A caller with uid 0 skips these owner checks but still meets the write-permission check below.
  if (user.uid != 0) {
    // Explicit times need ownership; times set to now need only write access, checked below.
    if (set_client_time && user.uid != old_owner) {
      OSTREL_LOG_TRACE(log_target, "setattr: permission denied (set_client_time), user: {}, owner: {}/{}", dbg(user),
                       attributes.uid, attributes.gid);
      return std::unexpected(Kind::AttributeUpdateNotPermitted);
    }
    if (set_mode) {
      // The mode, set-id bits included, is the owner's to change, not every member of the file's group's.
      if (user.uid != old_owner) {
        OSTREL_LOG_TRACE(log_target, "setattr: permission denied (set_mode), user: {}, owner: {}/{}", dbg(user),
                         attributes.uid, attributes.gid);
        return std::unexpected(Kind::AttributeUpdateNotPermitted);
      }
      // The owner may set the mode, but a caller outside the file's group loses the set-group-id
      // bit: chmod 2755 by an owner whose gid differs from the file's leaves 0755.
      if (user.gid != old_group) attributes.mode &= ~std::uint16_t{02000};
    }
    if (change.uid || change.gid) {
      // attributes.uid is already the requested uid, so a non-root owner may only keep the file's
      // owner as it is.
      if (user.uid != old_owner || attributes.uid != old_owner) {
        OSTREL_LOG_TRACE(log_target, "setattr: permission denied, user: {}, owner: {}/{}", dbg(user), attributes.uid,
                         attributes.gid);
        return std::unexpected(Kind::AttributeUpdateNotPermitted);
      }
      // The resulting group must be the caller's own gid, whether or not the change sets one.
      if (attributes.gid != user.gid) {
        OSTREL_LOG_TRACE(log_target, "setattr: permission denied, user: {}, original_group: {}/{}", dbg(user),
                         attributes.uid, old_group);
        return std::unexpected(Kind::AttributeUpdateNotPermitted);
      }
    }
  }
  OSTREL_LOG_TRACE(log_target, "Setattr: {}", dbg(attributes));

  // Write access is evaluated on the updated attributes, so a mode set in this same change is
  // already in effect.
  if (change.size || time_now) {
    auto permitted = access::evaluate_permissions_without_delegations(access::MASK_WRITE, attributes, user);
    if (!permitted) return std::unexpected(std::move(permitted.error()));
  }
  return growth;
}

}  // namespace setattr

namespace {

using cache::file::FileDataCache;
using setattr::log_target;

// Steps under the inode's metadata lock: the change is decided, recorded and queued at once, or refused
// with the cached attributes left as they were.
std::expected<vfs::InodeAttributes, err::FileError> apply_locked(const OstrelFileSystem& fs,
                                                                 const cache::InodeRef& inode_ref,
                                                                 const FileDataCache::MetadataRef& data,
                                                                 const setattr::AttributeChange& change,
                                                                 sollan_common::types::UnixUserV1 user,
                                                                 delegation::DelegationGuard guard) {
  const FileDataCache& files = fs.cache().file_data_cache();
  locker::LockSet set;
  const auto inode_metadata = set.inode_metadata(inode_ref);
  locker::LockedValues locked = set.lock();
  locker::InodeMetadataGuard metadata = locked.take(inode_metadata);
  // Works on a copy so any refusal below leaves the cached attributes untouched.
  vfs::InodeAttributes updated = metadata->attributes;
  const std::uint64_t old_size = updated.size;
  const vfs::SystemTime now = vfs::SystemTime::now();
  auto growth = setattr::try_update_attributes(updated, change, now, user);
  if (!growth) return std::unexpected(std::move(growth.error()));

  metadata->attributes = updated;
  const vfs::RequestNonce nonce = fs.get_next_request_nonce();
  metadata->mark_dirty(nonce);
  transaction::FileSystemTransaction transaction = transaction::FileSystemTransaction::empty(nonce);
  transaction.add_attributes(inode_ref, updated);
  transaction.add_sync_guard(std::move(guard));
  // Without a size change there is no file data to update, so the transaction is queued without a
  // data reference.
  if (!change.size) {
    fs.scheduler().queue_transaction(std::move(transaction), std::nullopt);
    return updated;
  }
  // A size change is queued under the lock of the file's data, before the data changes: see write.
  std::optional<FileDataCache::MetadataRef> data_for_transaction;
  // Growth is sent as a write of zero_fill_length bytes, and the data reference travels with the
  // transaction.
  if (growth->grew) {
    transaction.set_command(write::WriteFileData{inode_ref.key(), growth->zero_fill_length});
    data_for_transaction = data;
  }
  FileDataCache::Change resized = files.change(data);
  const cache::file::DirtyChange stamp{
      nonce, fs.scheduler().queue_transaction(std::move(transaction), std::move(data_for_transaction))};
  if (growth->grew) {
    // The grown range is deallocated rather than written: going from 100 to 250 bytes clears
    // offset 100 for 150 bytes and sets the size to 250.
    resized.deallocate(sollan_common::types::FileOffset{old_size}, growth->zero_fill_length, updated.size,
                       stamp);
  } else {
    // Shrinking, or setting the same size, only sets the size.
    resized.set_file_size(*change.size, stamp);
  }
  return updated;
}

Result<vfs::InodeAttributes> setattr_inner(const OstrelFileSystem& fs, sollan_common::types::InodeIdV1 inode,
                                           const setattr::AttributeChange& change,
                                           sollan_common::types::UnixUserV1 user) {
  auto reference = co_await fs.get_or_load_attributes(inode, user);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  const FileDataCache& files = fs.cache().file_data_cache();
  // Reserving first guarantees get_or_create_ref returns an entry, which is why its absence below
  // is treated as a bug.
  auto reservation = co_await files.reserve_ref(inode);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  const std::optional<FileDataCache::MetadataRef> data = files.get_or_create_ref(inode, std::move(*reservation));
  if (!data) sollan_common::panic("a reserved file data entry must be available");
  auto checked = co_await fs.check_for_delegation_on_inode_path(*reference, NewDelegations::Allow);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto guard = std::move(*checked).get_guard();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // Only size changes wait for kept versions to commit, since only they touch file data.
  if (change.size) {
    if (auto settled = co_await fs.commit_when_too_many_versions_kept(); !settled) {
      co_return std::unexpected(std::move(settled.error()));
    }
  }
  co_return apply_locked(fs, *reference, *data, change, user, std::move(*guard));
}

}  // namespace

Result<vfs::InodeAttributes> OstrelFileSystem::setattr(InodeIdV1 inode, setattr::AttributeChange change,
                                                       UnixUserV1 user) const {
  // An oversized size is refused once, before the retry loop.
  if (change.size && *change.size > MAX_FILE_END) co_return std::unexpected(err::FileError::Kind::InvalidArguments);
  if (auto refused = refuse_if_failed(); !refused) co_return std::unexpected(std::move(refused.error()));
  const service::network::Sleep pause = service::network::timer_sleep();
  // No attempt limit: every ReadInconsistencyTryAgain is retried after the delay, and any other
  // error or a success returns at once.
  for (;;) {
    auto result = co_await setattr_inner(*this, inode, change, user);
    if (result || result.error().kind() != err::FileError::Kind::ReadInconsistencyTryAgain) co_return result;
    OSTREL_LOG_WARN(log_target, "setattr: read inconsistency detected, retrying...");
    co_await pause(READ_INCONSISTENCY_RETRY_DELAY);
  }
}

}  // namespace ostrel_client::operations
