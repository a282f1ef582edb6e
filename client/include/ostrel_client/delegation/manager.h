#pragma once
// The client's table of its delegations of inode subtrees: their states, the guards of the operations that
// change state beneath them, which inodes a delegated ancestor covers, and the waits by which checkouts and
// checkins of one inode cooperate. It sends nothing to the server; the checkout and checkin operations do.
//
// A delegation's states (none: the inode has no entry):
//   none              -> Pending            a checkout creates it, unless new delegations are blocked
//   none              -> Active             the server grants it (connection handshake, conditional create)
//   none              -> CheckinInProgress  the server grants it while a check-in of everything is in flight
//   Pending           -> Active             the checkout's request succeeded, or the server granted it
//   Active            -> Removing           a checkin begins; no new guard is given from now on
//   Removing          -> CheckinInProgress  every guard is back; the check-in request goes out
//   Removing          -> Active             a checkout arrived (squash), or the server granted it
//   CheckinInProgress -> Active             the server granted it again, or the check-in request failed
//   CheckinInProgress -> CheckinInProgress  either of those while a check-in of everything is in flight
//   CheckinInProgress -> Removing           a refused check-in of everything gives back a delegation that a
//                                           checkin of one had made `Removing`, for that checkin to go on
//   Pending | CheckinInProgress -> none     the checkout failed, or the check-in request succeeded
//   any               -> none               force removal (last link unlinked), or a check-in of everything
//                                           that the server answered
// A check-in of every delegation (checkin_of_all.h) blocks new delegations for its whole run and takes each
// delegation through `Removing` and `CheckinInProgress` as a checkin of one does, until all of them are
// `CheckinInProgress` at once; only then does the server take them back. While its request is in flight no
// delegation becomes `Active`: a grant or a failed checkin of one stays `CheckinInProgress` until the answer
// says whether they all went back or all stay. A checkin of one that such a check-in holds waits for its end,
// and is done when its delegation went back; when it stayed, the checkin goes on by itself.
// Each waiter re-reads the state after it is woken; every wait is registered under the manager's lock
// before that lock is released, so a wake-up between the test and the wait is never lost, and a removed
// delegation wakes every waiter it has. Guards count only on the delegation that gave them: a delegation
// recorded anew after a force removal is a new generation.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel_client/delegation/block_guard.h"
#include "ostrel_client/delegation/check_result.h"
#include "ostrel_client/delegation/checkin_of_all.h"
#include "ostrel_client/delegation/checkin_of_one.h"
#include "ostrel_client/delegation/delegation.h"
#include "ostrel_client/delegation/guard.h"
#include "ostrel_client/delegation/path_cache.h"
#include "ostrel_client/delegation/state.h"
#include "ostrel_client/err.h"
#include "ostrel_client/service/layers.h"
#include "ostrel_client/vfs.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/types.h"

namespace ostrel_client::delegation {

// The checkins of one under way on one generation of a delegation.
struct CheckinsOfOneOnDelegation {
  std::uint64_t under_way = 0;
  // A check-in of every delegation took that delegation back to the server.
  bool returned_with_all = false;
};

// What the manager's lock guards.
struct DelegationManagerState {
  DelegationPathCache delegation_paths;
  std::unordered_map<sollan_common::types::InodeIdV1, Delegation> delegations_by_inode;
  // Woken when the last block guard goes.
  std::shared_ptr<sollan_common::async::Notify> delegations_unblocked =
      std::make_shared<sollan_common::async::Notify>();
  std::uint64_t guards_blocking_delegations = 0;
  std::uint64_t next_generation = 0;
  // Numbers each checkin of one as it begins.
  std::uint64_t checkins_of_one_begun = 0;
  // By the generation of the delegation that they began on: a checkin that finds its delegation gone tells
  // from here whether a check-in of every delegation returned it, or something else removed it before.
  // Holds no more entries than checkins under way.
  std::unordered_map<std::uint64_t, CheckinsOfOneOnDelegation> checkins_of_one;
  // A check-in of every delegation is under way.
  bool checkin_of_all_running = false;
  // Its request is in flight: until the answer, no delegation becomes `Active`.
  bool checkin_of_all_sent = false;
  // Woken when a check-in of every delegation ends.
  std::shared_ptr<sollan_common::async::Notify> checkin_of_all_ended =
      std::make_shared<sollan_common::async::Notify>();

  Delegation& insert(sollan_common::types::InodeIdV1 inode, DelegationState initial);
};

class DelegationManager final : public service::DelegationNotes,
                                public std::enable_shared_from_this<DelegationManager> {
 public:
  using InodeIdV1 = sollan_common::types::InodeIdV1;

  // Shared by the file-system object, the JavaScript client object and the network delegate; every
  // outstanding guard holds a share too.
  static std::shared_ptr<DelegationManager> create();

  DelegationManager(const DelegationManager&) = delete;
  DelegationManager& operator=(const DelegationManager&) = delete;

  // ---- Grants and guards ----------------------------------------------------------------------------

  // The server granted the inode's delegation. A checkin under way is given up: its waiters are woken and
  // find the delegation `Active`. While the request of a check-in of every delegation is in flight, the
  // delegation is held with the rest instead.
  void note_active_delegation_from_server(InodeIdV1 inode) override;

  // A guard on the `Active` delegation that the path cache names for the inode, else on the inode's own
  // `Active` delegation. A cached ancestor that is no longer `Active` loses the entry.
  std::optional<DelegationGuard> try_get_delegation_guard(InodeIdV1 inode);

  // Records each listed inode as covered by `ancestor`'s delegation.
  void try_cache_delegation_path(std::span<const InodeIdV1> inodes, InodeIdV1 ancestor);

  // A guard on the first `Active` delegation among the path's inodes (`Removing` and `CheckinInProgress`
  // ones are passed over), else a block on new delegations. A `Pending` one answers
  // `ReadInconsistencyTryAgain`: its checkout may yet succeed, so the caller tries again.
  std::expected<DelegationCheckResult, err::FileError> try_block_new_delegations(
      const std::unordered_set<InodeIdV1>& path_inodes);

  // A rename moved `inode`: the ancestors cached for it may no longer be its ancestors. A moved directory
  // takes the whole cache with it, as every inode beneath it may be cached.
  void note_inode_moved(InodeIdV1 inode, vfs::InodeType inode_type);

  // ---- Checkout --------------------------------------------------------------------------------------

  // The generation of the `Pending` delegation that this call created; none when the inode already has one.
  // Waits while new delegations are blocked.
  boost::asio::awaitable<std::optional<std::uint64_t>> create_pending_delegation(InodeIdV1 inode);
  // `Pending` -> `Active` once the server granted the checkout. A delegation that a server grant and a
  // checkin moved on meanwhile (`Removing`, `CheckinInProgress`) is left as it is, with a warning.
  void set_delegation_active(InodeIdV1 inode);
  // Wakes the checkouts that wait on the inode's `Pending` delegation.
  void notify_checkout_completed(InodeIdV1 inode);
  // A checkout that meets a `Removing` delegation makes it `Active` again; false for any other state.
  bool try_squash_checkin(InodeIdV1 inode);

  // The state, and for `Pending` and `CheckinInProgress` the wait for its end, registered under the lock.
  std::optional<DelegationSnapshot> get_delegation_snapshot(InodeIdV1 inode) const;
  std::optional<DelegationState> get_delegation_state(InodeIdV1 inode) const;
  // Whether the inode's delegation is still the one of that generation.
  bool holds(InodeIdV1 inode, std::uint64_t generation) const;
  // Whether a checkin waits for the guards of the inode's delegation of that generation (it is `Removing`).
  bool awaits_guards(InodeIdV1 inode, std::uint64_t generation) const;

  // ---- Checkin ---------------------------------------------------------------------------------------

  // `Active` -> `Removing`; any other state, or none, stops the checkin before it begins. The checkin, which
  // names the generation of the delegation it began on to the later steps; the delegation waits for it until
  // it looks again, or until it is dropped, however the checkin returns.
  std::expected<CheckinOfOne, CheckinStop> start_checkin(InodeIdV1 inode);
  // Waits until the `Removing` delegation's guards are all back and makes it `CheckinInProgress`; stops the
  // checkin when a checkout or a server grant made it `Active` again, when it is gone (with a check-in of
  // every delegation or otherwise), or while a check-in of every delegation holds it.
  boost::asio::awaitable<std::expected<void, CheckinStop>> prepare_for_server_checkin(
      InodeIdV1 inode, std::uint64_t generation);
  // Removes a delegation whose checkout failed (`Pending`) or whose check-in request succeeded
  // (`CheckinInProgress`), waking the checkouts that wait on it; keeps any other. Only the delegation of the
  // generation that the checkout made, or that the checkin began on, is removed: a newer one of the inode,
  // recorded after that one went, is still the server's grant to this client.
  bool try_delete_delegation(InodeIdV1 inode, std::uint64_t generation);
  // The check-in request failed: the server still holds the delegation for this client, so a
  // `CheckinInProgress` one becomes `Active` again and the checkouts waiting for its end look again; a
  // later checkin may try anew. None then: the checkin fails. While the request of a check-in of every
  // delegation is in flight it stays `CheckinInProgress`, held with the rest, and the answer is the wait for
  // that check-in's end; when that check-in returned it already, the answer says so. Any other state is left
  // as it is.
  std::optional<CheckinStop> abandon_server_checkin(InodeIdV1 inode, std::uint64_t generation);

  // ---- Check-in of every delegation -----------------------------------------------------------------

  // Begins one, once any under way has ended.
  boost::asio::awaitable<CheckinOfAll> begin_checkin_of_all();

  // ---- Removal and listing ---------------------------------------------------------------------------

  // Removes the inode's delegation whatever its state (its last link is gone), waking whoever waits on it.
  // Outstanding guards stay out; returned later, they are not counted against a newer delegation.
  void force_remove_delegation(InodeIdV1 inode);

  // One (inode, state) pair per delegation, in no particular order.
  std::vector<std::pair<InodeIdV1, DelegationState>> snapshot_delegations() const;

 private:
  friend class DelegationGuard;
  friend class DelegationBlockGuard;
  friend class CheckinOfAll;
  friend class CheckinOfOne;

  using State = DelegationManagerState;

  DelegationManager() = default;

  DelegationGuard make_guard(Delegation& delegation);
  // Called by the guards' destructors; a broken invariant or a poisoned lock there aborts.
  void return_guard(InodeIdV1 inode, std::uint64_t generation);
  void release_block();
  // A checkin of one returns: the delegation it began on waits for it no more, unless a later checkin of the
  // same delegation made it wait since.
  void end_checkin_of_one(InodeIdV1 inode, std::uint64_t generation, std::uint64_t number);
  // Takes a `Removing` delegation to `CheckinInProgress` once its guards are back: for the checkin of one
  // that began on `generation`, or, without one, for the check-in of every delegation.
  boost::asio::awaitable<std::expected<void, CheckinStop>> wait_for_guards(
      InodeIdV1 inode, std::optional<std::uint64_t> generation);
  // The steps of a check-in of every delegation (checkin_of_all.h).
  CheckinOfAllFence fence_checkin_of_all();
  bool try_send_checkin_of_all();
  // Returned: the server took every delegation back, and they all go. Kept: those it holds are `Active`.
  enum class CheckinOfAllOutcome : std::uint8_t { Returned, Kept };
  void end_checkin_of_all(CheckinOfAllOutcome outcome);

  sollan_common::sync::Mutex<State> state_;
};

}  // namespace ostrel_client::delegation
