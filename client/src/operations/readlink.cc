/*
 * Returns a symlink's target from the inode's cached attributes after a read-permission check that
 * skips delegations. A non-symlink and a symlink with no recorded target both give
 * InvalidArguments; only the latter is logged as unexpected.
 */
#include <string_view>
#include <utility>

#include "ostrel_client/operations/access.h"
#include "ostrel_client/operations/file_system.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {

namespace {
constexpr std::string_view log_target = "ostrel_client::operations::readlink";
}

Result<std::string> OstrelFileSystem::readlink(InodeIdV1 inode, std::optional<UnixUserV1> caller) const {
  auto reference = co_await get_or_load_attributes(inode, caller);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // Permission is checked before the type, so a caller without read access gets the permission
  // error even for an inode that is not a symlink.
  auto permitted = co_await evaluate_permissions_on_snapshot(*reference, access::MASK_READ, caller,
                                                             DelegationCheck::Skip);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));

  const auto value = reference->read();
  // The attributes are read once through one view, so the type check and the target come from the
  // same state.
  if (value->attributes.inode_type != vfs::InodeType::Symlink) {
    co_return std::unexpected(err::FileError::Kind::InvalidArguments);
  }
  if (!value->attributes.symlink_target) {
    OSTREL_LOG_WARN(log_target, "Inode {} is a symlink but has no target (attributes: {})", inode,
                    sollan_common::debug::dbg(value->attributes));
    co_return std::unexpected(err::FileError::Kind::InvalidArguments);
  }
  co_return *value->attributes.symlink_target;
}

}  // namespace ostrel_client::operations
