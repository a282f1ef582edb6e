#pragma once
// A check-in of every delegation of this client, as the delegation manager carries it out: one at a time,
// and no checkout creates a delegation while it lives. Its stages:
//   fencing  -> fencing   a pass makes every `Active` delegation `Removing` and waits for its guards; a
//                         checkout may take one back meanwhile, a server grant may add one: the next pass
//                         fences those too
//   fencing  -> sent      every delegation is `CheckinInProgress` at one moment: the request may go out. From
//                         now on a server grant, or a checkin of one whose request failed, leaves its
//                         delegation `CheckinInProgress`, held with the rest, instead of `Active`
//   sent     -> returned  the server took every delegation back: all of them leave the table, a grant that
//                         arrived while the request was in flight too. The code assumes that the server
//                         granted it before it took everything back, which the answer does not tell: were it
//                         granted after, this client would only leave unused a delegation that the server
//                         holds for it, where keeping one that the server took would fail its changes
//   any      -> ended     dropped (a failed sync, a refused or failed request): every delegation it still
//                         holds is given back as it found it, `Active`, or `Removing` for the checkin of one
//                         that made it so, and whoever waits for its end looks again. The code assumes that
//                         an answer with an error took nothing back, so that the server keeps them all for
//                         this client, the grants that arrived meanwhile too
// Move-only: moving hands the check-in on, and a moved-from one ends nothing.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ostrel_client/delegation/block_guard.h"
#include "ostrel_client/delegation/delegation.h"
#include "sollan_common/types.h"

namespace ostrel_client::delegation {

class DelegationManager;

class [[nodiscard]] CheckinOfAll {
 public:
  CheckinOfAll(CheckinOfAll&& other) noexcept = default;
  CheckinOfAll& operator=(CheckinOfAll&&) = delete;
  CheckinOfAll(const CheckinOfAll&) = delete;
  CheckinOfAll& operator=(const CheckinOfAll&) = delete;
  ~CheckinOfAll();

  // Makes every `Active` delegation `Removing`, held by this check-in, so that no new guard is given on
  // any of them. Lists every delegation now `Removing` (a checkin of one may have made it so already), or,
  // while a checkout is in flight, registers the wait for its end instead of changing anything.
  CheckinOfAllFence fence();
  // Waits until the `Removing` delegation's guards are all back and holds it `CheckinInProgress`; false when
  // it is gone, `Active` again, or a checkin of one took it first.
  boost::asio::awaitable<bool> prepare(sollan_common::types::InodeIdV1 inode);
  // True when every delegation is `CheckinInProgress`: nothing is left that a guard may still use, and the
  // request goes out now. Otherwise another pass is needed.
  bool try_send();
  // The server took every delegation back: they all leave the table, and the check-in ends.
  void returned() &&;

 private:
  friend class DelegationManager;
  CheckinOfAll(std::shared_ptr<DelegationManager> manager, DelegationBlockGuard block) noexcept
      : manager_(std::move(manager)), block_(std::move(block)) {}

  std::shared_ptr<DelegationManager> manager_;  // null once moved from
  DelegationBlockGuard block_;                  // released after the end, so checkouts see its outcome
};

}  // namespace ostrel_client::delegation
