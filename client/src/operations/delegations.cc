#include <utility>

#include "ostrel_client/operations/file_system.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations {

namespace {

constexpr std::string_view kTarget = "ostrel_client::operations::delegations";

using delegation::DelegationState;
using sollan_common::debug::dbg;

// A checkin that finds its delegation gone with a check-in of every delegation: that check-in made it.
void log_returned_with_all(sollan_common::types::InodeIdV1 inode) {
  OSTREL_LOG_DEBUG(kTarget, "Checkin for inode {} was made by a check-in of every delegation", dbg(inode));
}

}  // namespace

Result<void> OstrelFileSystem::checkout(InodeIdV1 inode, CheckoutForce force,
                                        std::optional<UnixUserV1> caller) const {
  for (;;) {
    auto snapshot = delegations_->get_delegation_snapshot(inode);
    if (!snapshot) {
      const std::optional<std::uint64_t> created = co_await delegations_->create_pending_delegation(inode);
      if (!created) continue;
      auto granted = co_await service_->checkout(inode, force, caller);
      if (!granted) {
        // The checkouts waiting on the `Pending` entry are woken and send their own requests.
        delegations_->try_delete_delegation(inode, *created);
        co_return std::unexpected(std::move(granted.error()));
      }
      delegations_->set_delegation_active(inode);
      delegations_->notify_checkout_completed(inode);
      co_return std::expected<void, err::FileError>{};
    }
    switch (snapshot->state) {
      case DelegationState::Active:
        co_return std::expected<void, err::FileError>{};
      case DelegationState::Pending:
      case DelegationState::CheckinInProgress:
        // The wait was registered when the snapshot was taken: an end between then and now is not lost.
        if (delegations_->get_delegation_state(inode) == snapshot->state) {
          co_await sollan_common::async::wait(std::move(*snapshot->state_left));
        }
        break;
      case DelegationState::Removing:
        if (delegations_->try_squash_checkin(inode)) co_return std::expected<void, err::FileError>{};
        break;
    }
  }
}

Result<void> OstrelFileSystem::checkin(InodeIdV1 inode, std::optional<UnixUserV1> caller,
                                       UnheldCheckin unheld) const {
  using Reason = delegation::CheckinStop::Reason;
  for (;;) {
    auto started = delegations_->start_checkin(inode);
    if (!started) {
      switch (started.error().reason) {
        case Reason::InCheckinOfAll:
          if (co_await returned_with_all(inode, std::move(started.error()))) {
            co_return std::expected<void, err::FileError>{};
          }
          continue;
        case Reason::NoDelegation:
          if (unheld == UnheldCheckin::Done) co_return std::expected<void, err::FileError>{};
          break;
        case Reason::NotActive:
        case Reason::Squashed:
        case Reason::ReturnedWithAll:
          break;
      }
      co_return std::unexpected(err::FileError::Kind::DelegationConflict);
    }
    // Lives until this pass returns or goes round again, or the coroutine is dropped: however this checkin
    // leaves, the delegation waits for it no longer.
    const delegation::CheckinOfOne checkin = std::move(*started);
    const std::uint64_t generation = checkin.generation();

    // Everything pending is committed, not only the inode's own data: the delegation covers a subtree, and
    // a rename or an attribute change beneath it holds the delegation's guard until its commit, which a
    // narrowed sync would never ask for, so the check-in below would wait for that guard for ever.
    auto synced = co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges);
    if (!synced) {
      OSTREL_LOG_ERROR(kTarget, "Failed to sync inode {} upon checkin: {}", dbg(inode), dbg(synced.error()));
      co_return synced;
    }

    auto prepared = co_await delegations_->prepare_for_server_checkin(inode, generation);
    if (!prepared) {
      switch (prepared.error().reason) {
        case Reason::InCheckinOfAll:
          if (co_await returned_with_all(inode, std::move(prepared.error()))) {
            co_return std::expected<void, err::FileError>{};
          }
          continue;
        case Reason::ReturnedWithAll:
          log_returned_with_all(inode);
          break;
        case Reason::NoDelegation:
        case Reason::NotActive:
        case Reason::Squashed:
          OSTREL_LOG_DEBUG(kTarget, "Checkin for inode {} was squashed by concurrent checkout", dbg(inode));
          break;
      }
      co_return std::expected<void, err::FileError>{};
    }

    auto returned = co_await service_->checkin(inode, caller);
    if (!returned) {
      // The server still holds the delegation for us: it is ours to use again, and whoever waits for the
      // check-in's end must not wait for ever. A check-in of every delegation may yet return it, or have
      // returned it already: then nothing is left to check in.
      auto held = delegations_->abandon_server_checkin(inode, generation);
      if (held && held->reason == Reason::InCheckinOfAll) {
        if (co_await returned_with_all(inode, std::move(*held))) {
          co_return std::expected<void, err::FileError>{};
        }
        continue;
      }
      if (held && held->reason == Reason::ReturnedWithAll) {
        log_returned_with_all(inode);
        co_return std::expected<void, err::FileError>{};
      }
      co_return returned;
    }
    delegations_->try_delete_delegation(inode, generation);
    co_return std::expected<void, err::FileError>{};
  }
}

boost::asio::awaitable<bool> OstrelFileSystem::returned_with_all(InodeIdV1 inode,
                                                                 delegation::CheckinStop stop) const {
  co_await sollan_common::async::wait(std::move(*stop.checkin_of_all_ended));
  // Kept, the same delegation is this client's again; returned, it is gone, whatever was checked out since.
  co_return !delegations_->holds(inode, stop.generation);
}

Result<std::uint32_t> OstrelFileSystem::checkin_all() const {
  co_await remove_released_files();
  auto returned = co_await return_every_delegation();
  if (!returned) co_return returned;
  co_await take_back_client_directory();
  // A removal that needed the client's own directory can be made now that it is held again; the program
  // may end once this resolves, so it is committed at once.
  if (co_await remove_released_files() > 0) {
    if (auto synced = co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges); !synced) {
      OSTREL_LOG_WARN(kTarget, "Failed to commit the removals of released files after the checkin of all: {}",
                      dbg(synced.error()));
    }
  }
  co_return returned;
}

Result<std::uint32_t> OstrelFileSystem::return_every_delegation() const {
  // Until it ends, no checkout is granted by the server before the check-in below and recorded here after
  // it, which would leave this client using a delegation that the server no longer counts as its own.
  delegation::CheckinOfAll checkin_of_all = co_await delegations_->begin_checkin_of_all();
  // A checkout may take a fenced delegation back before its guards are all in, and a server grant may add
  // one; the next pass fences them again, so the server's check-in waits for every change they let through.
  for (;;) {
    delegation::CheckinOfAllFence fence = checkin_of_all.fence();
    if (fence.checkout_in_flight) {
      co_await sollan_common::async::wait(std::move(*fence.checkout_in_flight));
      continue;
    }
    // A failure ends the check-in, which gives back what it fenced.
    auto synced = co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    // Changes that took a guard before the fence but were queued after the sync are committed by a later
    // sync; each delegation waits for them.
    for (InodeIdV1 inode : fence.removing) co_await checkin_of_all.prepare(inode);
    if (checkin_of_all.try_send()) break;
  }

  auto returned = co_await service_->checkin_all();
  if (!returned) co_return returned;
  // The server took every delegation back: later changes must fail with `ReadOnly` or check out again
  // rather than be made under a delegation that is no longer held.
  std::move(checkin_of_all).returned();
  co_return returned;
}

boost::asio::awaitable<void> OstrelFileSystem::take_back_client_directory() const {
  // Unlinks of open files move them into the client's own directory and their last releases remove them
  // from there, both under its delegation, which only the mount handshake grants otherwise. A server may
  // or may not count it among those it takes back: a checkout holds it again in either case. Should it
  // fail, those operations check the directory out when they need it.
  const std::optional<InodeIdV1> directory = *client_directory_->lock();
  if (!directory) co_return;
  if (auto taken = co_await check_out_client_directory(*directory); !taken) {
    OSTREL_LOG_WARN(kTarget, "Failed to take back the delegation of the client directory {}: {}",
                    dbg(*directory), dbg(taken.error()));
  }
}

Result<void> OstrelFileSystem::check_out_client_directory(InodeIdV1 directory) const {
  // Not forced: another client's delegation over an ancestor covers this directory too, and taking that
  // away would fail that client's changes under it.
  co_return co_await checkout(directory, CheckoutForce::Normal, std::nullopt);
}

std::expected<sollan_common::types::InodeIdV1, err::FileError> OstrelFileSystem::known_client_directory() const {
  // Only the server's mount answer names it: an answer without one fails the operation that needs it
  // instead of stopping it.
  if (const std::optional<InodeIdV1> directory = *client_directory_->lock()) return *directory;
  return std::unexpected(err::FileError::server_error("Client directory inode ID should be set"));
}

Result<void> OstrelFileSystem::sync() const {
  co_await remove_released_files();
  co_return co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges);
}

Result<std::uint32_t> OstrelFileSystem::close_session() const {
  co_return co_await checkin_all();
}

}  // namespace ostrel_client::operations
