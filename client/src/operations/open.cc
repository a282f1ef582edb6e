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
      auto unlinked =
          co_await unlink(cleanup->unlink_entry->parent_inode_id, cleanup->unlink_entry->renamed_name, std::nullopt);
      if (!unlinked) co_return unlinked;
    }
    if (cleanup->checkin) {
      auto checked_in = co_await checkin(inode, caller);
      if (!checked_in) {
        OSTREL_LOG_DEBUG(kTarget, "Failed to checkin: {}", dbg(checked_in.error()));
        co_return checked_in;
      }
    }
  }
  handles_->remove_if_last_handle(inode);
  co_return std::expected<void, err::FileError>{};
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
