#pragma once
// A checkin of one delegation, as the delegation manager follows it from its start until it returns, however
// it returns: done, failed, stopped, or its coroutine dropped. Its stages:
//   waiting -> looked  it made the delegation `Removing` and syncs or waits for guards; a check-in of every
//                      delegation that takes the delegation over and is refused gives it back `Removing`, for
//                      this checkin to go on. Once it looks at the delegation again, it has it, or it stops
//   any     -> ended   dropped: a delegation still waiting for it waits no more, so that a refused check-in
//                      of everything gives it back `Active`, not `Removing` with nothing left to finish it
// While it lives, the manager remembers whether a check-in of every delegation returned the delegation it
// began on, for when it finds that delegation gone.
// Move-only: moving hands the checkin on, and a moved-from one ends nothing.

#include <cstdint>
#include <memory>
#include <utility>

#include "sollan_common/types.h"

namespace ostrel_client::delegation {

class DelegationManager;

class [[nodiscard]] CheckinOfOne {
 public:
  CheckinOfOne(CheckinOfOne&& other) noexcept = default;
  CheckinOfOne& operator=(CheckinOfOne&&) = delete;
  CheckinOfOne(const CheckinOfOne&) = delete;
  CheckinOfOne& operator=(const CheckinOfOne&) = delete;
  ~CheckinOfOne();

  // The generation of the delegation it began on, which its later steps name: a newer delegation of the same
  // inode is not this checkin's.
  std::uint64_t generation() const { return generation_; }

 private:
  friend class DelegationManager;
  CheckinOfOne(std::shared_ptr<DelegationManager> manager, sollan_common::types::InodeIdV1 inode,
               std::uint64_t generation, std::uint64_t number) noexcept
      : manager_(std::move(manager)), inode_(inode), generation_(generation), number_(number) {}

  std::shared_ptr<DelegationManager> manager_;  // null once moved from
  sollan_common::types::InodeIdV1 inode_;
  std::uint64_t generation_;
  // Tells its wait on the delegation from that of a later checkin of the same delegation, which a checkout
  // or a grant between them let begin.
  std::uint64_t number_;
};

}  // namespace ostrel_client::delegation
