/*
 * Writes file data through the cache as transactions. write checks the range, loads the
 * attributes, takes a delegation guard, checks the caller's write permission, then reserves the
 * file's data entry and splits the bytes into chunks of at most MAX_WRITE_CHUNK. Each chunk
 * reserves its dirty pages, then write_locked takes the metadata lock, updates size, times and
 * mode through update_metadata_on_write, queues one WriteFileData transaction and puts the bytes
 * into the data cache stamped with it. Only the last chunk's transaction carries the delegation
 * guard.
 */
#include "ostrel_client/operations/write.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ostrel_client/locker.h"
#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/file_range.h"
#include "ostrel_client/operations/file_system.h"
#include "ostrel_client/transaction/file_system_transaction.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::operations {

namespace write {

// A data write claims a strong effect on the written file's inode only.
void WriteFileData::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::strong_inode(inode_id));
}

void WriteFileData::mark_cache_clean(const cache::Cache&, vfs::RequestNonce) const {
  sollan_common::panic("mark_cache_clean not implemented for WriteFileData");
}

::file_protocol::UnconditionalCommand WriteFileData::into_wire() const {
  sollan_common::panic("internal error: entered unreachable code: WriteFileData is not serializable");
}

void debug_fmt(std::string& out, const WriteFileData& write) {
  sollan_common::debug::StructWriter(out, "WriteFileData")
      .field("inode_id", write.inode_id)
      .field("length", write.length)
      .finish();
}

// Size only grows and times never move back: with size 100, a write ending at 50 leaves it at 100.
void update_metadata_on_write(cache::InodeMetadata& metadata, std::uint64_t end, vfs::SystemTime now,
                              vfs::RequestNonce nonce) {
  vfs::InodeAttributes& attributes = metadata.attributes;
  attributes.size = std::max(attributes.size, end);
  attributes.mtime = std::max(attributes.mtime, now);
  attributes.ctime = std::max(attributes.ctime, now);
  // 06000 covers set-user-id and set-group-id; any write clears set-user-id, so 04755 becomes
  // 0755, while 02644, lacking group execute, keeps its bit.
  if ((attributes.mode & 06000) != 0) {
    attributes.mode &= ~std::uint16_t{04000};
    // Without group execute the bit marks mandatory locking, not a set-group-id program.
    if ((attributes.mode & 0010) != 0) attributes.mode &= ~std::uint16_t{02000};
  }
  // The nonce ties the dirty attributes to the transaction queued for this chunk.
  metadata.mark_dirty(nonce);
}

}  // namespace write

namespace {

using cache::file::FileDataCache;

// One chunk of a write under the file's metadata lock: its bytes, the attributes and one transaction,
// queued under the lock of the file's data before the bytes go in, so that the bytes learn which pending
// work carries them. The delegation guard goes with the last chunk, whose transaction commits after every
// earlier one of the file.
std::expected<void, err::FileError> write_locked(const OstrelFileSystem& fs, const cache::InodeRef& inode_ref,
                                                 const FileDataCache::MetadataRef& data, std::uint64_t offset,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::vector<FileDataCache::Reservation> pages,
                                                 std::optional<delegation::DelegationGuard> guard) {
  const FileDataCache& files = fs.cache().file_data_cache();
  // Only the file's metadata lock is taken, and it stays held until the chunk is queued and
  // written.
  locker::LockSet set;
  const auto inode_metadata = set.inode_metadata(inode_ref);
  locker::LockedValues locked = set.lock();
  locker::InodeMetadataGuard metadata = locked.take(inode_metadata);
  const vfs::RequestNonce nonce = fs.get_next_request_nonce();
  const vfs::SystemTime now = vfs::SystemTime::now();
  // The type is checked under the lock, so no other operation can change it between the check and
  // the write.
  if (metadata->inode_type != vfs::InodeType::File) {
    return std::unexpected(err::FileError::server_error(fmt::format(
        "Cannot write to non-file inode type ({})", sollan_common::debug::debug(metadata->inode_type))));
  }

  // Read before the update so that a gap between the old end and this write can be found below.
  const std::uint64_t old_size = metadata->attributes.size;
  write::update_metadata_on_write(*metadata, offset + bytes.size(), now, nonce);
  transaction::FileSystemTransaction transaction(nonce, write::WriteFileData{inode_ref.key(), bytes.size()});
  // Only the last chunk passes a guard; earlier chunks queue without one.
  if (guard) transaction.add_sync_guard(std::move(*guard));
  transaction.add_attributes(inode_ref, metadata->attributes);

  FileDataCache::Change change = files.change(data);
  const cache::file::DirtyChange stamp{nonce, fs.scheduler().queue_transaction(std::move(transaction), data)};
  // A write starting past the end leaves a gap: old size 100 and offset 150 deallocate the 50
  // bytes from offset 100.
  if (offset > old_size) {
    change.deallocate(sollan_common::types::FileOffset{old_size}, offset - old_size,
                      metadata->attributes.size, stamp);
  }
  change.write(std::move(pages), sollan_common::types::FileOffset{offset}, bytes, metadata->attributes.size,
               stamp);
  return {};
}

}  // namespace

Result<void> OstrelFileSystem::write(InodeIdV1 inode, std::uint64_t offset, std::span<const std::uint8_t> data,
                                     std::optional<UnixUserV1> caller) const {
  // The range is rejected before any lookup or reservation is made.
  if (auto valid = validate_file_range(offset, data.size()); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto refused = refuse_if_failed(); !refused) co_return std::unexpected(std::move(refused.error()));

  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // New delegations are allowed here, so the check may take one for the file's path.
  auto checked = co_await check_for_delegation_on_inode_path(*reference, NewDelegations::Allow);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto guard = std::move(*checked).get_guard();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // Holding a delegation lets this client write; the file's mode still decides whether this caller may.
  {
    // Mode bits still decide for this caller, even though the delegation lets the client write.
    const vfs::InodeAttributes snapshot = reference->read()->attributes;
    auto permitted = access::evaluate_permissions_without_delegations(access::MASK_WRITE, snapshot, caller);
    if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  }

  // Awaited before any reservation for this write is taken.
  if (auto settled = co_await commit_when_too_many_versions_kept(); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }
  const FileDataCache& files = cache_.file_data_cache();
  auto reservation = co_await files.reserve_ref(inode);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  // The reservation just taken makes the entry's absence impossible, hence the panic.
  const std::optional<FileDataCache::MetadataRef> data_ref = files.get_or_create_ref(inode, std::move(*reservation));
  if (!data_ref) sollan_common::panic("a reserved file data entry must be available");

  std::optional<delegation::DelegationGuard> held(std::move(*guard));
  std::uint64_t written = 0;
  // A do-while, so an empty write still runs once, updating the times and queuing one transaction
  // that carries the guard.
  do {
    // With a limit of C and 2C+1 bytes, chunks of C, C and 1 bytes follow.
    const std::uint64_t chunk_length = std::min<std::uint64_t>(write::MAX_WRITE_CHUNK, data.size() - written);
    const sollan_common::types::FileOffset chunk_offset{offset + written};
    // Pages are reserved before write_locked takes the metadata lock, so any wait here happens
    // without it held.
    auto pages = co_await files.reserve_dirty(inode, chunk_offset, chunk_length);
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    std::optional<delegation::DelegationGuard> chunk_guard;
    // Only the last chunk takes the guard: its transaction commits after every earlier one of the
    // file.
    if (written + chunk_length == data.size()) chunk_guard = std::move(held);
    auto done = write_locked(*this, *reference, *data_ref, chunk_offset.value, data.subspan(written, chunk_length),
                             std::move(*pages), std::move(chunk_guard));
    // Chunks already done stay queued when a later one fails.
    if (!done) co_return std::unexpected(std::move(done.error()));
    written += chunk_length;
  } while (written < data.size());
  co_return std::expected<void, err::FileError>{};
}

}  // namespace ostrel_client::operations
