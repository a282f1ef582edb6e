/*
 * Marks an inode immutable or mutable on the server. After a successful immutable mark, leaderless
 * reads are switched on through leaderless_sender_ if they were still off; making an inode mutable
 * only forwards the request.
 */
#include <utility>

#include "ostrel_client/operations/file_system.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {

namespace {

constexpr std::string_view kTarget = "ostrel_client::operations::immutable";

using sollan_common::debug::dbg;

}  // namespace

Result<void> OstrelFileSystem::set_immutable(InodeIdV1 inode) const {
  auto marked = co_await service_->set_immutable(inode);
  // On failure the call returns before any leaderless state is read or changed.
  if (!marked) co_return marked;
  // Read before switching: the line shows whether leaderless reads were on already.
  const bool leaderless = leaderless_sender_.borrow();
  OSTREL_LOG_TRACE(kTarget, "Immutability set for inode {}, leaderless enabled: {}", dbg(inode), leaderless);
  // Called on every success; the helper itself decides whether there is anything to switch.
  leaderless::enable_leaderless_if_disabled(leaderless_sender_);
  co_return std::expected<void, err::FileError>{};
}

Result<void> OstrelFileSystem::set_mutable(InodeIdV1 inode) const {
  co_return co_await service_->set_mutable(inode);
}

}  // namespace ostrel_client::operations
