/*
 * Tracks a delegation per inode through the states Pending, Active, Removing and
 * CheckinInProgress, and coordinates guards, checkouts, checkins of one delegation and a check-in
 * of every delegation over one locked state. Methods decide under the lock and wake Notify objects
 * only after releasing it. Generations tell a delegation from a later one on the same inode, so
 * guard returns, checkins and deletes that carry an older generation leave a newer entry alone. A
 * count of blocking guards holds back new Pending entries. The check-in of everything runs begin,
 * fence, prepare, try_send, then ends as Returned or Kept.
 */
#include "ostrel_client/delegation/manager.h"

#include <algorithm>

#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::delegation {

namespace {

constexpr std::string_view kTarget = "ostrel_client::delegation";

using sollan_common::async::Notified;
using sollan_common::async::Notify;
using sollan_common::debug::dbg;

// A removed delegation's waiters, whatever they wait for, must all look again: the checkout that made it
// `Pending` may never announce its end to this delegation once a checkin has taken it away.
struct RemovedWaiters {
  // Shares of the delegation's notifiers, kept so they can be woken after the entry is erased and
  // the lock released.
  std::shared_ptr<Notify> notifies[3];

  explicit RemovedWaiters(const Delegation& delegation)
      : notifies{delegation.references_released, delegation.checkout_completed,
                 delegation.checkin_completed} {}
  // Holds null pointers, so wake does nothing when force_remove_delegation finds no entry.
  RemovedWaiters() = default;

  void wake() const {
    for (const auto& notify : notifies) {
      if (notify) notify->notify_waiters();
    }
  }
};

// Every delegation, taken out of the table with the cached paths that lead to them.
std::unordered_map<sollan_common::types::InodeIdV1, Delegation> take_all(DelegationManagerState& state) {
  std::unordered_map<sollan_common::types::InodeIdV1, Delegation> taken;
  // Swapping leaves the table empty. The path cache is cleared because its ancestors pointed into
  // that table.
  taken.swap(state.delegations_by_inode);
  state.delegation_paths.clear();
  return taken;
}

// Why the checkin of one that began on `generation` finds that delegation gone. A delegation removed
// otherwise (its last link unlinked) before a check-in of everything was not returned by it: the checkin
// fails when its own request failed, as it does without that check-in.
CheckinStop gone(const DelegationManagerState& state, std::uint64_t generation) {
  const auto followed = state.checkins_of_one.find(generation);
  // returned_with_all is set only by end_checkin_of_all with the Returned outcome.
  const bool returned = followed != state.checkins_of_one.end() && followed->second.returned_with_all;
  return CheckinStop(returned ? CheckinStop::Reason::ReturnedWithAll : CheckinStop::Reason::NoDelegation);
}

// Wakes after the manager's lock is released: the woken re-read the state under that lock.
void wake(const std::shared_ptr<Notify>& notify) {
  if (notify) notify->notify_waiters();
}

}  // namespace

std::shared_ptr<DelegationManager> DelegationManager::create() {
  // Built inside a shared_ptr because guards and handles take shared_from_this.
  return std::shared_ptr<DelegationManager>(new DelegationManager());
}

Delegation& DelegationManagerState::insert(sollan_common::types::InodeIdV1 inode, DelegationState initial) {
  // next_generation advances on every call, even when try_emplace finds the inode already present;
  // that entry then keeps its own state and generation.
  return delegations_by_inode.try_emplace(inode, inode, initial, next_generation++).first->second;
}

DelegationGuard DelegationManager::make_guard(Delegation& delegation) {
  // Counted under the caller's lock; return_guard undoes it, and a Removing delegation waits for
  // the count to reach zero.
  ++delegation.active_references;
  return DelegationGuard(shared_from_this(), delegation.inode_id, delegation.generation);
}

// ---- Grants and guards ------------------------------------------------------------------------------

void DelegationManager::note_active_delegation_from_server(InodeIdV1 inode) {
  std::shared_ptr<Notify> to_wake;
  std::optional<DelegationState> aborted;
  bool held_with_the_rest = false;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    if (state->checkin_of_all_sent) {
      // The server may have granted it before it took every delegation back: only the answer tells, and
      // until then nothing may change under it. Every other delegation is `CheckinInProgress` meanwhile.
      Delegation& delegation = found != state->delegations_by_inode.end()
                                   ? found->second
                                   : state->insert(inode, DelegationState::CheckinInProgress);
      delegation.in_checkin_of_all = true;
      // As without that check-in, the grant gives up a checkin of one that has yet to look again.
      delegation.awaited_by_checkin_of_one.reset();
      held_with_the_rest = true;
    } else if (found == state->delegations_by_inode.end()) {
      // A grant for an unknown inode outside a check-in of everything needs no wake: nothing waits
      // on an entry that did not exist.
      state->insert(inode, DelegationState::Active);
      return;
    } else {
      Delegation& delegation = found->second;
      switch (delegation.state) {
        case DelegationState::Pending:
        case DelegationState::Active:
          break;
        case DelegationState::Removing:
          // The checkin waiting in wait_for_guards wakes, finds the state no longer Removing and
          // stops as Squashed.
          to_wake = delegation.references_released;
          aborted = delegation.state;
          break;
        case DelegationState::CheckinInProgress:
          to_wake = delegation.checkin_completed;
          aborted = delegation.state;
          break;
      }
      // A Pending entry also becomes Active here, before its checkout's own answer calls
      // set_delegation_active.
      delegation.state = DelegationState::Active;
      delegation.in_checkin_of_all = false;
      delegation.awaited_by_checkin_of_one.reset();
    }
  }
  if (held_with_the_rest) {
    OSTREL_LOG_DEBUG(kTarget,
                     "Server granted delegation for inode {} while every delegation is being checked in; it "
                     "stays with them until that check-in ends",
                     inode);
  }
  if (aborted) {
    OSTREL_LOG_WARN(kTarget, "Server granted delegation for inode {} while in {} state, aborting checkin",
                    inode, dbg(*aborted));
  }
  wake(to_wake);
}

std::optional<DelegationGuard> DelegationManager::try_get_delegation_guard(InodeIdV1 inode) {
  auto state = state_.lock();
  auto& delegations = state->delegations_by_inode;
  // A cached ancestor with an Active delegation covers the inode, and the guard counts against the
  // ancestor's entry.
  if (const auto ancestor = state->delegation_paths.ancestor_of(inode)) {
    auto covering = delegations.find(*ancestor);
    if (covering != delegations.end()) {
      if (covering->second.state == DelegationState::Active) {
        state->delegation_paths.touch(inode);
        return make_guard(covering->second);
      }
      // The ancestor is on its way out (or not yet in): the entry is stale, but the inode may hold an
      // `Active` delegation of its own, which still covers it.
      state->delegation_paths.remove(inode);
    }
  }
  auto own = delegations.find(inode);
  if (own != delegations.end() && own->second.state == DelegationState::Active)
    return make_guard(own->second);
  return std::nullopt;
}

void DelegationManager::try_cache_delegation_path(std::span<const InodeIdV1> inodes, InodeIdV1 ancestor) {
  state_.lock()->delegation_paths.insert(inodes, ancestor);
}

std::expected<DelegationCheckResult, err::FileError> DelegationManager::try_block_new_delegations(
    const std::unordered_set<InodeIdV1>& path_inodes) {
  auto state = state_.lock();
  // Set order is unspecified, so which Active inode yields the guard is too. A Pending inode makes
  // the caller retry, and Removing or CheckinInProgress inodes are passed over.
  for (InodeIdV1 inode : path_inodes) {
    auto found = state->delegations_by_inode.find(inode);
    if (found == state->delegations_by_inode.end()) continue;
    switch (found->second.state) {
      case DelegationState::Removing:
      case DelegationState::CheckinInProgress:
        continue;
      case DelegationState::Pending:
        return std::unexpected(err::FileError::Kind::ReadInconsistencyTryAgain);
      case DelegationState::Active:
        return DelegationCheckResult(make_guard(found->second));
    }
  }
  // With no Active delegation on the path, new delegations are blocked until the returned block
  // guard calls release_block.
  ++state->guards_blocking_delegations;
  return DelegationCheckResult(DelegationBlockGuard(shared_from_this()));
}

void DelegationManager::note_inode_moved(InodeIdV1 inode, vfs::InodeType inode_type) {
  auto state = state_.lock();
  // Moving a directory can change the path of anything below it, so the whole cache goes; a moved
  // file loses only its own entry.
  if (inode_type == vfs::InodeType::Directory) {
    state->delegation_paths.clear();
  } else {
    state->delegation_paths.remove(inode);
  }
}

// ---- Checkout ---------------------------------------------------------------------------------------

boost::asio::awaitable<std::optional<std::uint64_t>> DelegationManager::create_pending_delegation(
    InodeIdV1 inode) {
  for (std::uint64_t iteration = 0;; ++iteration) {
    std::optional<Notified> unblocked;
    {
      auto state = state_.lock();
      // Any existing entry, whatever its state, means no new checkout; the caller gets nullopt.
      if (state->delegations_by_inode.contains(inode)) co_return std::nullopt;
      if (state->guards_blocking_delegations == 0) {
        co_return state->insert(inode, DelegationState::Pending).generation;
      }
      // The waiter is created while the state is locked, before the next release_block can run.
      unblocked.emplace(state->delegations_unblocked->notified());
    }
    OSTREL_LOG_TRACE(kTarget, "Waiting to create pending delegation for inode {}: iteration {}", inode,
                     iteration);
    co_await sollan_common::async::wait(std::move(*unblocked));
  }
}

void DelegationManager::set_delegation_active(InodeIdV1 inode) {
  std::optional<DelegationState> found_state;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    if (found != state->delegations_by_inode.end()) {
      found_state = found->second.state;
      // Only Pending moves to Active; an entry a server grant already made Active stays as it is.
      if (*found_state == DelegationState::Pending) found->second.state = DelegationState::Active;
    }
  }
  if (!found_state) {
    OSTREL_LOG_WARN(
        kTarget, "set_delegation_active: delegation for inode {} was force-removed during checkout", inode);
  } else if (*found_state == DelegationState::Removing ||
             *found_state == DelegationState::CheckinInProgress) {
    // A server grant made the checkout's `Pending` entry `Active` and a checkin began before the checkout's
    // answer came back; the checkin decides what becomes of the delegation.
    OSTREL_LOG_WARN(kTarget, "set_delegation_active: delegation for inode {} is {}, leaving it unchanged",
                    inode, dbg(*found_state));
  }
}

void DelegationManager::notify_checkout_completed(InodeIdV1 inode) {
  std::shared_ptr<Notify> to_wake;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    // Wakes those waiting on state_left from get_delegation_snapshot and on the fence's
    // checkout_in_flight.
    if (found != state->delegations_by_inode.end()) to_wake = found->second.checkout_completed;
  }
  wake(to_wake);
}

bool DelegationManager::try_squash_checkin(InodeIdV1 inode) {
  std::shared_ptr<Notify> to_wake;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    // Only a Removing delegation can be squashed; a CheckinInProgress one is already with the
    // server.
    if (found == state->delegations_by_inode.end() || found->second.state != DelegationState::Removing) {
      return false;
    }
    found->second.state = DelegationState::Active;
    found->second.in_checkin_of_all = false;
    found->second.awaited_by_checkin_of_one.reset();
    // The checkin in wait_for_guards wakes, sees Active and stops as Squashed.
    to_wake = found->second.references_released;
  }
  wake(to_wake);
  return true;
}

std::optional<DelegationSnapshot> DelegationManager::get_delegation_snapshot(InodeIdV1 inode) const {
  auto state = state_.lock();
  auto found = state->delegations_by_inode.find(inode);
  if (found == state->delegations_by_inode.end()) return std::nullopt;
  const Delegation& delegation = found->second;
  // state_left waits for Pending or CheckinInProgress to end; other states carry no waiter.
  DelegationSnapshot snapshot{delegation.state, std::nullopt};
  if (delegation.state == DelegationState::Pending) {
    snapshot.state_left.emplace(delegation.checkout_completed->notified());
  } else if (delegation.state == DelegationState::CheckinInProgress) {
    snapshot.state_left.emplace(delegation.checkin_completed->notified());
  }
  return snapshot;
}

bool DelegationManager::holds(InodeIdV1 inode, std::uint64_t generation) const {
  auto state = state_.lock();
  auto found = state->delegations_by_inode.find(inode);
  return found != state->delegations_by_inode.end() && found->second.generation == generation;
}

bool DelegationManager::awaits_guards(InodeIdV1 inode, std::uint64_t generation) const {
  auto state = state_.lock();
  auto found = state->delegations_by_inode.find(inode);
  return found != state->delegations_by_inode.end() && found->second.generation == generation &&
         found->second.state == DelegationState::Removing;
}

std::optional<DelegationState> DelegationManager::get_delegation_state(InodeIdV1 inode) const {
  auto state = state_.lock();
  auto found = state->delegations_by_inode.find(inode);
  if (found == state->delegations_by_inode.end()) return std::nullopt;
  return found->second.state;
}

// ---- Checkin ----------------------------------------------------------------------------------------

std::expected<CheckinOfOne, CheckinStop> DelegationManager::start_checkin(InodeIdV1 inode) {
  std::uint64_t generation = 0;
  std::uint64_t number = 0;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    if (found == state->delegations_by_inode.end()) {
      return std::unexpected(CheckinStop(CheckinStop::Reason::NoDelegation));
    }
    Delegation& delegation = found->second;
    if (delegation.in_checkin_of_all) {
      // The stop carries a waiter for that check-in's end and the generation, so the caller can
      // start again afterwards.
      return std::unexpected(CheckinStop(state->checkin_of_all_ended->notified(), delegation.generation));
    }
    if (delegation.state != DelegationState::Active) {
      return std::unexpected(CheckinStop(CheckinStop::Reason::NotActive));
    }
    // Removing stops new guards, since only Active delegations hand them out, while existing
    // guards drain.
    delegation.state = DelegationState::Removing;
    // The number tells this checkin from a later one on the same generation, so end_checkin_of_one
    // clears the mark only while it is still its own.
    number = state->checkins_of_one_begun++;
    delegation.awaited_by_checkin_of_one = number;
    generation = delegation.generation;
    // The per-generation entry outlives the delegation until its last checkin ends, carrying
    // returned_with_all for gone().
    ++state->checkins_of_one[generation].under_way;
  }
  // Made after the lock is released: dropped at once, it takes that lock.
  return CheckinOfOne(shared_from_this(), inode, generation, number);
}

void DelegationManager::end_checkin_of_one(InodeIdV1 inode, std::uint64_t generation, std::uint64_t number) {
  auto state = state_.lock();
  const auto followed = state->checkins_of_one.find(generation);
  // Erased when the last checkin of that generation ends.
  if (followed != state->checkins_of_one.end() && --followed->second.under_way == 0) {
    state->checkins_of_one.erase(followed);
  }
  auto found = state->delegations_by_inode.find(inode);
  if (found != state->delegations_by_inode.end() && found->second.generation == generation &&
      found->second.awaited_by_checkin_of_one == number) {
    found->second.awaited_by_checkin_of_one.reset();
  }
}

boost::asio::awaitable<std::expected<void, CheckinStop>> DelegationManager::prepare_for_server_checkin(
    InodeIdV1 inode, std::uint64_t generation) {
  return wait_for_guards(inode, generation);
}

boost::asio::awaitable<std::expected<void, CheckinStop>> DelegationManager::wait_for_guards(
    InodeIdV1 inode, std::optional<std::uint64_t> generation) {
  // A generation means a checkin of one; nullopt means the check-in of every delegation preparing
  // an inode.
  for (;;) {
    std::optional<Notified> released;
    std::uint64_t outstanding = 0;
    {
      auto state = state_.lock();
      auto found = state->delegations_by_inode.find(inode);
      if (found == state->delegations_by_inode.end() ||
          (generation && found->second.generation != *generation)) {
        if (generation) co_return std::unexpected(gone(*state, *generation));
        co_return std::unexpected(CheckinStop(CheckinStop::Reason::NoDelegation));
      }
      Delegation& delegation = found->second;
      if (delegation.state != DelegationState::Removing) {
        if (generation && delegation.in_checkin_of_all) {
          // That check-in has it from here on: once it ends, the checkin begins anew if it kept it.
          delegation.awaited_by_checkin_of_one.reset();
          co_return std::unexpected(CheckinStop(state->checkin_of_all_ended->notified(), delegation.generation));
        }
        co_return std::unexpected(CheckinStop(CheckinStop::Reason::Squashed));
      }
      // The last guard returned moves the delegation to CheckinInProgress. A checkin of one clears
      // its mark here so end_checkin_of_all will not restore Removing; the check-in of everything
      // claims the delegation instead.
      if (delegation.active_references == 0) {
        delegation.state = DelegationState::CheckinInProgress;
        if (generation) {
          delegation.awaited_by_checkin_of_one.reset();
        } else {
          delegation.in_checkin_of_all = true;
        }
        co_return std::expected<void, CheckinStop>{};
      }
      outstanding = delegation.active_references;
      released.emplace(delegation.references_released->notified());
    }
    OSTREL_LOG_TRACE(kTarget, "Checkin of inode {} waits for {} guards", inode, outstanding);
    // Woken by return_guard when the count reaches zero, or by a squash, grant or removal, and
    // then the state is read again.
    co_await sollan_common::async::wait(std::move(*released));
  }
}

bool DelegationManager::try_delete_delegation(InodeIdV1 inode, std::uint64_t generation) {
  std::optional<RemovedWaiters> removed;
  std::optional<DelegationState> kept;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    // A newer delegation than the caller's is as good as none to it: the caller's went already.
    if (found != state->delegations_by_inode.end() && found->second.generation == generation) {
      // Pending means a checkout that failed, and CheckinInProgress a checkin the server took;
      // both are erased. Active and Removing stay.
      switch (found->second.state) {
        case DelegationState::Pending:
        case DelegationState::CheckinInProgress:
          // The notifiers are copied before the erase so their waiters can be woken afterwards.
          removed.emplace(found->second);
          state->delegations_by_inode.erase(found);
          break;
        case DelegationState::Active:
        case DelegationState::Removing:
          kept = found->second.state;
          break;
      }
    }
  }
  if (removed) {
    removed->wake();
    return true;
  }
  if (!kept) {
    OSTREL_LOG_WARN(kTarget, "try_delete_delegation: delegation for inode {} was already force-removed",
                    inode);
  } else if (*kept == DelegationState::Active) {
    OSTREL_LOG_WARN(
        kTarget,
        "try_delete_delegation: inode {} is Active, keeping delegation (server granted new delegation "
        "during checkin)",
        inode);
  } else {
    OSTREL_LOG_ERROR(kTarget, "try_delete_delegation called for inode {} in Removing state - this is a bug",
                     inode);
  }
  return false;
}

std::optional<CheckinStop> DelegationManager::abandon_server_checkin(InodeIdV1 inode,
                                                                     std::uint64_t generation) {
  std::shared_ptr<Notify> to_wake;
  std::optional<CheckinStop> held_with_the_rest;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    if (found == state->delegations_by_inode.end() || found->second.generation != generation) {
      return gone(*state, generation);
    }
    Delegation& delegation = found->second;
    // Nothing to undo unless the checkin reached CheckinInProgress; a grant may already have made
    // it Active.
    if (delegation.state != DelegationState::CheckinInProgress) return std::nullopt;
    if (state->checkin_of_all_sent) {
      // That request may still take it back.
      delegation.in_checkin_of_all = true;
      held_with_the_rest.emplace(state->checkin_of_all_ended->notified(), delegation.generation);
    } else {
      // Back to Active with its waiters woken, as if the checkin never began.
      delegation.state = DelegationState::Active;
      to_wake = delegation.checkin_completed;
    }
  }
  if (held_with_the_rest) {
    OSTREL_LOG_DEBUG(
        kTarget,
        "Checkin of inode {} failed while every delegation is being checked in; it stays with them "
        "until that check-in ends",
        inode);
    return held_with_the_rest;
  }
  wake(to_wake);
  return std::nullopt;
}

// ---- Check-in of every delegation -------------------------------------------------------------------

boost::asio::awaitable<CheckinOfAll> DelegationManager::begin_checkin_of_all() {
  for (;;) {
    std::optional<Notified> ended;
    {
      auto state = state_.lock();
      // One check-in of everything at a time; later callers wait for checkin_of_all_ended and then
      // try again.
      if (!state->checkin_of_all_running) {
        state->checkin_of_all_running = true;
        // Blocks new Pending entries for the whole run; the DelegationBlockGuard handed to
        // CheckinOfAll gives this back.
        ++state->guards_blocking_delegations;
        break;
      }
      ended.emplace(state->checkin_of_all_ended->notified());
    }
    co_await sollan_common::async::wait(std::move(*ended));
  }
  co_return CheckinOfAll(shared_from_this(), DelegationBlockGuard(shared_from_this()));
}

CheckinOfAllFence DelegationManager::fence_checkin_of_all() {
  auto state = state_.lock();
  CheckinOfAllFence fence;
  for (auto& [inode, delegation] : state->delegations_by_inode) {
    // With any checkout in flight the fence changes nothing and returns only that checkout's
    // waiter; the caller fences again after it.
    if (delegation.state == DelegationState::Pending) {
      // Its grant may reach the server before or after the check-in of everything: only once it has
      // come back does the delegation stand where that check-in can take it.
      fence.checkout_in_flight.emplace(delegation.checkout_completed->notified());
      return fence;
    }
  }
  for (auto& [inode, delegation] : state->delegations_by_inode) {
    if (delegation.state == DelegationState::Active) {
      delegation.state = DelegationState::Removing;
      delegation.in_checkin_of_all = true;
    }
    // Delegations already Removing from a checkin of one are listed too. Their wait_for_guards
    // with no generation marks them for this check-in once their guards drain.
    if (delegation.state == DelegationState::Removing) fence.removing.push_back(inode);
  }
  return fence;
}

bool DelegationManager::try_send_checkin_of_all() {
  auto state = state_.lock();
  // An empty table counts as ready.
  const bool ready = std::ranges::all_of(state->delegations_by_inode, [](const auto& entry) {
    return entry.second.state == DelegationState::CheckinInProgress;
  });
  // Once sent, grants and failed checkins join this check-in instead of changing state.
  if (ready) state->checkin_of_all_sent = true;
  return ready;
}

void DelegationManager::end_checkin_of_all(CheckinOfAllOutcome outcome) {
  std::unordered_map<InodeIdV1, Delegation> removed;
  std::vector<std::shared_ptr<Notify>> to_wake;
  {
    auto state = state_.lock();
    if (outcome == CheckinOfAllOutcome::Returned) {
      // Every entry goes, including those added after sending. Checkins of one on those
      // generations are marked, so gone() reports ReturnedWithAll to them.
      removed = take_all(*state);
      for (const auto& [inode, delegation] : removed) {
        const auto followed = state->checkins_of_one.find(delegation.generation);
        if (followed != state->checkins_of_one.end()) followed->second.returned_with_all = true;
      }
    }
    // After Returned the table is empty, so this loop acts only for Kept.
    for (auto& [inode, delegation] : state->delegations_by_inode) {
      if (!delegation.in_checkin_of_all) continue;
      delegation.in_checkin_of_all = false;
      // Wakes whichever waiters the state being left has: references_released for Removing,
      // checkin_completed otherwise.
      to_wake.push_back(delegation.state == DelegationState::Removing ? delegation.references_released
                                                                      : delegation.checkin_completed);
      // Given back as it was found: the checkin of one that made it `Removing` goes on with it.
      delegation.state = delegation.awaited_by_checkin_of_one.has_value() ? DelegationState::Removing
                                                                          : DelegationState::Active;
    }
    state->checkin_of_all_running = false;
    state->checkin_of_all_sent = false;
    // Wakes begin_checkin_of_all callers and every CheckinStop waiting on this check-in.
    to_wake.push_back(state->checkin_of_all_ended);
  }
  for (const auto& [inode, delegation] : removed) RemovedWaiters(delegation).wake();
  for (const auto& notify : to_wake) wake(notify);
}

// ---- Removal and listing ----------------------------------------------------------------------------

void DelegationManager::force_remove_delegation(InodeIdV1 inode) {
  RemovedWaiters removed;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    if (found != state->delegations_by_inode.end()) {
      removed = RemovedWaiters(found->second);
      state->delegations_by_inode.erase(found);
    }
    // The cached path is dropped even when no delegation existed.
    state->delegation_paths.remove(inode);
  }
  removed.wake();
}

std::vector<std::pair<sollan_common::types::InodeIdV1, DelegationState>>
DelegationManager::snapshot_delegations() const {
  auto state = state_.lock();
  std::vector<std::pair<InodeIdV1, DelegationState>> pairs;
  pairs.reserve(state->delegations_by_inode.size());
  for (const auto& [inode, delegation] : state->delegations_by_inode)
    pairs.emplace_back(inode, delegation.state);
  return pairs;
}

// ---- Returns from the guards ------------------------------------------------------------------------

void DelegationManager::return_guard(InodeIdV1 inode, std::uint64_t generation) {
  std::shared_ptr<Notify> to_wake;
  bool counted = false;
  {
    auto state = state_.lock();
    auto found = state->delegations_by_inode.find(inode);
    if (found != state->delegations_by_inode.end() && found->second.generation == generation) {
      Delegation& delegation = found->second;
      // A return with no counted reference is fatal rather than letting the count wrap.
      if (delegation.active_references == 0) {
        sollan_common::panic(
            "Attempted to return guard for inode {}, but the delegation has no active references.", inode);
      }
      --delegation.active_references;
      // Only the last return wakes, and only when a checkin waits on the count.
      if (delegation.active_references == 0 && delegation.state == DelegationState::Removing) {
        to_wake = delegation.references_released;
      }
      counted = true;
    }
  }
  // The entry is gone or replaced by a newer generation, so this return has nothing to count
  // against.
  if (!counted) {
    OSTREL_LOG_WARN(kTarget,
                    "return_guard: delegation for inode {} was force-removed while guard was outstanding",
                    inode);
  }
  wake(to_wake);
}

void DelegationManager::release_block() {
  std::shared_ptr<Notify> to_wake;
  {
    auto state = state_.lock();
    // An unbalanced release is fatal.
    if (state->guards_blocking_delegations == 0) {
      sollan_common::panic("assertion failed: state.guards_blocking_delegations > 0");
    }
    --state->guards_blocking_delegations;
    // Waiters in create_pending_delegation wake only when the last block is released.
    if (state->guards_blocking_delegations == 0) to_wake = state->delegations_unblocked;
  }
  wake(to_wake);
}

}  // namespace ostrel_client::delegation
