/*
 * Wraps the manager's check-in of every delegation as a handle: fence, prepare and try_send
 * forward to the manager. A run ends either through returned(), which reports every delegation
 * returned, or in the destructor, which reports them kept. returned() moves the pointer out, so
 * the destructor then does nothing.
 */
#include "ostrel_client/delegation/checkin_of_all.h"

#include <exception>

#include "ostrel_client/delegation/manager.h"
#include "sollan_common/panic.h"

namespace ostrel_client::delegation {

CheckinOfAll::~CheckinOfAll() {
  if (!manager_) return;
  try {
    manager_->end_checkin_of_all(DelegationManager::CheckinOfAllOutcome::Kept);
  } catch (const std::exception& error) {
    sollan_common::fatal("ostrel_client::delegation", error.what());
  }
}

CheckinOfAllFence CheckinOfAll::fence() {
  return manager_->fence_checkin_of_all();
}

boost::asio::awaitable<bool> CheckinOfAll::prepare(sollan_common::types::InodeIdV1 inode) {
  auto prepared = co_await manager_->wait_for_guards(inode, std::nullopt);
  // Any stop reason is dropped; the caller learns only whether the delegation reached
  // CheckinInProgress.
  co_return prepared.has_value();
}

bool CheckinOfAll::try_send() {
  return manager_->try_send_checkin_of_all();
}

void CheckinOfAll::returned() && {
  const std::shared_ptr<DelegationManager> manager = std::move(manager_);
  manager->end_checkin_of_all(DelegationManager::CheckinOfAllOutcome::Returned);
}

}  // namespace ostrel_client::delegation
