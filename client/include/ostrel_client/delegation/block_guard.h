#pragma once
// Keeps checkouts from creating new delegations while it lives. A create that found no delegation on its
// parent's path holds one for as long as the server creates the inode, so that no delegation of that path
// appears on this client in the meantime. Move-only: moving hands the block on, a moved-from guard
// releases nothing; the last block released wakes the checkouts that wait to create their delegation.

#include <memory>

namespace ostrel_client::delegation {

class DelegationManager;

class [[nodiscard]] DelegationBlockGuard {
 public:
  DelegationBlockGuard(DelegationBlockGuard&& other) noexcept = default;
  DelegationBlockGuard& operator=(DelegationBlockGuard&& other) noexcept;
  DelegationBlockGuard(const DelegationBlockGuard&) = delete;
  DelegationBlockGuard& operator=(const DelegationBlockGuard&) = delete;
  ~DelegationBlockGuard();

 private:
  friend class DelegationManager;
  explicit DelegationBlockGuard(std::shared_ptr<DelegationManager> manager) noexcept
      : manager_(std::move(manager)) {}

  void release() noexcept;

  std::shared_ptr<DelegationManager> manager_;  // null once moved from or released
};

}  // namespace ostrel_client::delegation
