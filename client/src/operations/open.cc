#include <utility>

#include "ostrel_client/operations/file_system.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {

namespace {

constexpr std::string_view kTarget = "ostrel_client::operations::open";
// Opening a directory asks to read it.
constexpr std::uint32_t kDirectoryMask = 4;

using sollan_common::debug::dbg;

}  // namespace

Result<OpenedFile> OstrelFileSystem::open_file(InodeIdV1 inode, std::uint16_t mask,
                                               std::optional<UnixUserV1> caller) const {
  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));

  handles::CheckedOut checked_out = handles::CheckedOut::No;
  auto permitted = co_await evaluate_permissions_on_snapshot(*reference, mask, caller, DelegationCheck::Make);
  if (!permitted) {
    if (permitted.error().kind() != err::FileError::Kind::ReadOnly)
      co_return std::unexpected(std::move(permitted.error()));
    // The delegation is looked for before the mode bits: a caller who may not write must not get a write
    // handle, nor check the delegation out, just because none was held yet.
    auto mode = co_await evaluate_permissions_on_snapshot(*reference, mask, caller, DelegationCheck::Skip);
    if (!mode) co_return std::unexpected(std::move(mode.error()));

    auto checked = co_await checkout(inode, CheckoutForce::Normal, caller);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!delegations_->try_get_delegation_guard(inode)) {
      OSTREL_LOG_DEBUG(kTarget, "open_file: checkout of inode {} succeeded but could not find delegation",
                       dbg(inode));
      co_return std::unexpected(err::FileError::Kind::ReadOnly);
    }
    checked_out = handles::CheckedOut::Yes;
  }
  const handles::FileHandle handle = handles_->open_file(inode, mask, checked_out);
  const OpenedFile opened{handle, checked_out == handles::CheckedOut::Yes};
  co_return opened;
}

Result<void> OstrelFileSystem::release_file(InodeIdV1 inode, handles::FileHandle handle,
                                            std::optional<UnixUserV1> caller) const {
  auto closed = handles_->close_file(inode, handle);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  if (const auto& cleanup = *closed) {
    if (cleanup->unlink_entry) {
      // The file was unlinked while open: its renamed entry goes with its last handle, whoever the caller.
      auto removed = co_await remove_moved_aside(*cleanup->unlink_entry);
      if (!removed) {
        // Its handle is gone, so no later close would try again: the next sync or close does, and the
        // inode's state goes with its last handle as after any release.
        handles_->owe_deletion(handles::OwedDeletion{inode, *cleanup->unlink_entry});
        handles_->remove_if_last_handle(inode);
        co_return removed;
      }
    }
    if (cleanup->checkin) {
      // A check-in of every delegation may have returned the delegation already: nothing is left to do then.
      auto checked_in = co_await checkin(inode, caller, UnheldCheckin::Done);
      if (!checked_in) {
        OSTREL_LOG_DEBUG(kTarget, "Failed to checkin: {}", dbg(checked_in.error()));
        co_return checked_in;
      }
    }
  }
  handles_->remove_if_last_handle(inode);
  co_return std::expected<void, err::FileError>{};
}

Result<void> OstrelFileSystem::remove_moved_aside(const handles::RenamedEntry& entry) const {
  auto removed = co_await unlink(entry.parent_inode_id, entry.renamed_name, std::nullopt);
  if (!removed && removed.error().kind() == err::FileError::Kind::ReadOnly) {
    // The "unlinked" directory may have gone back with a check-in of every delegation: the client checks
    // its own directory out again, holding no guard meanwhile, since that check-in waits for every guard
    // while it keeps checkouts waiting, and tries once more.
    const auto client_directory = known_client_directory();
    if (!client_directory) co_return std::unexpected(client_directory.error());
    auto taken = co_await check_out_client_directory(*client_directory);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    removed = co_await unlink(entry.parent_inode_id, entry.renamed_name, std::nullopt);
  }
  // Only this client makes and removes such a name: when it is missing, the file is removed already.
  if (!removed && removed.error().kind() == err::FileError::Kind::NoSuchFile) {
    co_return std::expected<void, err::FileError>{};
  }
  co_return removed;
}

boost::asio::awaitable<std::size_t> OstrelFileSystem::remove_released_files() const {
  std::size_t made = 0;
  for (handles::OwedDeletion& owed : handles_->take_owed_deletions()) {
    auto removed = co_await remove_moved_aside(owed.entry);
    if (removed) {
      ++made;
      continue;
    }
    OSTREL_LOG_WARN(kTarget, "Failed to remove the released file {} of inode {} from {}, trying again later: {}",
                    dbg(owed.entry.renamed_name), dbg(owed.inode), dbg(owed.entry.parent_inode_id),
                    dbg(removed.error()));
    handles_->owe_deletion(std::move(owed));
  }
  co_return made;
}

Result<handles::FileHandle> OstrelFileSystem::open_directory(InodeIdV1 inode,
                                                             std::optional<UnixUserV1> caller) const {
  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // A directory handle on anything else would share the inode's state with its file handles.
  if (reference->read()->attributes.inode_type != vfs::InodeType::Directory) {
    co_return std::unexpected(err::FileError::Kind::NotDirectory);
  }
  auto permitted =
      co_await evaluate_permissions_on_snapshot(*reference, kDirectoryMask, caller, DelegationCheck::Skip);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  co_return handles_->open_directory(inode);
}

std::expected<void, err::FileError> OstrelFileSystem::close_directory(InodeIdV1 inode,
                                                                      handles::FileHandle handle) const {
  return handles_->close_directory(inode, handle);
}

}  // namespace ostrel_client::operations
