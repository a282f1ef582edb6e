#pragma once
// A counted use of one `Active` delegation by an operation that changes state beneath it. While the guard
// lives the delegation cannot be checked in: a checkin waits until every guard has been returned. The guard
// travels with the change it protects until that change is committed, so it is move-only: moving hands the
// use on, a moved-from guard returns nothing. Where several holders must keep it (the items of one pending
// command), they share one owner of the guards, and the last of them to go returns them.

#include <cstdint>
#include <memory>
#include <string>

#include "sollan_common/types.h"

namespace ostrel_client::delegation {

class DelegationManager;

class [[nodiscard]] DelegationGuard {
 public:
  DelegationGuard(DelegationGuard&& other) noexcept = default;
  DelegationGuard& operator=(DelegationGuard&& other) noexcept;
  DelegationGuard(const DelegationGuard&) = delete;
  DelegationGuard& operator=(const DelegationGuard&) = delete;
  ~DelegationGuard();

  // The delegated inode whose delegation this guard counts in (an ancestor of the inode the operation
  // changes, or that inode itself).
  sollan_common::types::InodeIdV1 inode_id() const noexcept { return inode_id_; }
  // Whether a checkin waits for this guard: the change it travels with is then wanted on the server now,
  // not at the next interval.
  bool awaited() const;

 private:
  friend class DelegationManager;
  DelegationGuard(std::shared_ptr<DelegationManager> manager, sollan_common::types::InodeIdV1 inode,
                  std::uint64_t generation) noexcept
      : manager_(std::move(manager)), inode_id_(inode), generation_(generation) {}

  void give_back() noexcept;

  std::shared_ptr<DelegationManager> manager_;  // null once moved from or given back
  sollan_common::types::InodeIdV1 inode_id_;
  std::uint64_t generation_;  // the counted delegation's, so a later one of the same inode is left alone
};

// DelegationGuard { inode_id: InodeId(0x5), .. }
void debug_fmt(std::string& out, const DelegationGuard& guard);

}  // namespace ostrel_client::delegation
