/*
 * Gives back a hold that keeps the delegation manager from creating new pending delegations.
 * Release empties the manager pointer before calling release_block, so a later release or the
 * destructor does nothing, and an exception from the manager is fatal.
 */
#include "ostrel_client/delegation/block_guard.h"

#include <exception>

#include "ostrel_client/delegation/manager.h"
#include "sollan_common/panic.h"

namespace ostrel_client::delegation {

DelegationBlockGuard& DelegationBlockGuard::operator=(DelegationBlockGuard&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::move(other.manager_);
  }
  return *this;
}

DelegationBlockGuard::~DelegationBlockGuard() {
  release();
}

void DelegationBlockGuard::release() noexcept {
  if (!manager_) return;
  const std::shared_ptr<DelegationManager> manager = std::move(manager_);
  try {
    manager->release_block();
  } catch (const std::exception& error) {
    sollan_common::fatal("ostrel_client::delegation", error.what());
  }
}

}  // namespace ostrel_client::delegation
