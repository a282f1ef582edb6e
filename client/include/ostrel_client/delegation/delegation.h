#pragma once
// One delegation in the manager's table: its state, how many guards use it, and the three notifications by
// which checkouts and checkins wait for one another.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel_client/delegation/state.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/types.h"

namespace ostrel_client::delegation {

struct Delegation {
  Delegation(sollan_common::types::InodeIdV1 inode, DelegationState initial, std::uint64_t generation_number)
      : inode_id(inode), state(initial), generation(generation_number) {}

  // Woken when the guards of a `Removing` delegation are all back, and whenever it leaves `Removing`
  // another way, so that the waiting checkin looks again. Removing the delegation wakes all three
  // notifications: whoever waits on any of them must look again.
  std::shared_ptr<sollan_common::async::Notify> references_released =
      std::make_shared<sollan_common::async::Notify>();
  // Woken when the checkout that made this entry `Pending` ends, or the entry is force-removed.
  std::shared_ptr<sollan_common::async::Notify> checkout_completed =
      std::make_shared<sollan_common::async::Notify>();
  // Woken when a `CheckinInProgress` delegation is deleted, force-removed or granted again by the server, or
  // when a check-in of every delegation that held it ends.
  std::shared_ptr<sollan_common::async::Notify> checkin_completed =
      std::make_shared<sollan_common::async::Notify>();
  sollan_common::types::InodeIdV1 inode_id;
  // Outstanding `DelegationGuard`s.
  std::uint64_t active_references = 0;
  DelegationState state;
  // Whether a check-in of every delegation holds it (`Removing` by its fence, or `CheckinInProgress`): that
  // check-in decides whether it goes back to the server or stays this client's.
  bool in_checkin_of_all = false;
  // The number of the checkin of one that made it `Removing` and has yet to look at it again (it syncs, or
  // waits for guards): a check-in of every delegation that takes it over and is refused gives it back
  // `Removing`, for that checkin to go on, where `Active` would read to the checkin as a checkout's squash.
  // Taken off when that checkin returns without looking again, so that nothing is left `Removing` for a
  // checkin that is gone. Never set on an `Active` delegation.
  std::optional<std::uint64_t> awaited_by_checkin_of_one;
  // Distinguishes this delegation from an earlier or later one of the same inode: a guard that outlives a
  // force removal must not be counted against the delegation recorded after it.
  std::uint64_t generation;
};

// What a checkout saw of a delegation, with the wait it may need already registered under the manager's
// lock: a checkout that meets a `Pending` delegation waits for the checkout in flight to end, one that meets
// `CheckinInProgress` for the check-in request to end. Registering later, after reading the state again,
// could miss the end of this delegation when a new one of the same inode has meanwhile reached the same
// state, and then wait for a wake-up that never comes.
struct DelegationSnapshot {
  DelegationState state;
  // Present for `Pending` (the delegation's `checkout_completed`) and `CheckinInProgress` (its
  // `checkin_completed`); await it, then take a new snapshot.
  std::optional<sollan_common::async::Notified> state_left;
};

// What a check-in of every delegation found when it fenced them: the delegations now `Removing`, which it
// waits for before it asks the server; or, while a checkout is in flight, the wait for that checkout's end,
// after which it looks again.
struct CheckinOfAllFence {
  std::vector<sollan_common::types::InodeIdV1> removing;
  std::optional<sollan_common::async::Notified> checkout_in_flight;
};

// Why a checkin of one delegation stops before it asks the server, or, once its request failed, does not fail
// at once.
struct CheckinStop {
  enum class Reason : std::uint8_t {
    NoDelegation,     // the inode has none (any more), or a newer one than the checkin began on
    NotActive,        // at its start: `Pending`, or another checkin has it
    Squashed,         // while it waited for guards: a checkout or a server grant made it `Active` again
    InCheckinOfAll,   // a check-in of every delegation holds it; `checkin_of_all_ended` waits for its end
    ReturnedWithAll,  // gone: a check-in of every delegation returned it to the server
  };

  explicit CheckinStop(Reason why) : reason(why) {}
  // The wait is registered under the manager's lock, so that an end in between is not missed.
  CheckinStop(sollan_common::async::Notified ended, std::uint64_t held)
      : reason(Reason::InCheckinOfAll), checkin_of_all_ended(std::move(ended)), generation(held) {}

  Reason reason;
  std::optional<sollan_common::async::Notified> checkin_of_all_ended;
  std::uint64_t generation = 0;  // for `InCheckinOfAll`: of the delegation that check-in holds
};

}  // namespace ostrel_client::delegation
