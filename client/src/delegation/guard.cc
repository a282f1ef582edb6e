/*
 * Holds one counted reference to an inode's delegation at one generation and gives it back through
 * the manager's return_guard when destroyed or overwritten by a move. give_back empties the
 * pointer first, so a later call does nothing. A manager exception is fatal. awaited() tells the
 * holder that a checkin waits for this generation's references to drain.
 */
#include "ostrel_client/delegation/guard.h"

#include <exception>

#include "ostrel_client/delegation/manager.h"
#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::delegation {

DelegationGuard& DelegationGuard::operator=(DelegationGuard&& other) noexcept {
  if (this != &other) {
    give_back();
    manager_ = std::move(other.manager_);
    inode_id_ = other.inode_id_;
    generation_ = other.generation_;
  }
  return *this;
}

DelegationGuard::~DelegationGuard() {
  give_back();
}

bool DelegationGuard::awaited() const {
  return manager_ && manager_->awaits_guards(inode_id_, generation_);
}

void DelegationGuard::give_back() noexcept {
  if (!manager_) return;
  // The manager may be dropped with this share: release the share only after the return is done.
  const std::shared_ptr<DelegationManager> manager = std::move(manager_);
  try {
    manager->return_guard(inode_id_, generation_);
  } catch (const std::exception& error) {
    sollan_common::fatal("ostrel_client::delegation", error.what());
  }
}

void debug_fmt(std::string& out, const DelegationGuard& guard) {
  sollan_common::debug::StructWriter(out, "DelegationGuard")
      .field("inode_id", guard.inode_id())
      .finish_non_exhaustive();
}

}  // namespace ostrel_client::delegation
