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

}  // namespace

Result<void> OstrelFileSystem::checkout(InodeIdV1 inode, CheckoutForce force,
                                        std::optional<UnixUserV1> caller) const {
  for (;;) {
    auto snapshot = delegations_->get_delegation_snapshot(inode);
    if (!snapshot) {
      if (!co_await delegations_->create_pending_delegation(inode)) continue;
      auto granted = co_await service_->checkout(inode, force, caller);
      if (!granted) {
        // The checkouts waiting on the `Pending` entry are woken and send their own requests.
        delegations_->try_delete_delegation(inode);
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

Result<void> OstrelFileSystem::checkin(InodeIdV1 inode, std::optional<UnixUserV1> caller) const {
  if (auto started = delegations_->start_checkin(inode); !started) co_return started;

  // Everything pending is committed, not only the inode's own data: the delegation covers a subtree, and
  // a rename or an attribute change beneath it holds the delegation's guard until its commit, which a
  // narrowed sync would never ask for, so the check-in below would wait for that guard for ever.
  auto synced = co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges);
  if (!synced) {
    OSTREL_LOG_ERROR(kTarget, "Failed to sync inode {} upon checkin: {}", dbg(inode), dbg(synced.error()));
    co_return synced;
  }

  if (!co_await delegations_->prepare_for_server_checkin(inode)) {
    OSTREL_LOG_DEBUG(kTarget, "Checkin for inode {} was squashed by concurrent checkout", dbg(inode));
    co_return std::expected<void, err::FileError>{};
  }

  auto returned = co_await service_->checkin(inode, caller);
  if (!returned) {
    // The server still holds the delegation for us: it is ours to use again, and whoever waits for the
    // check-in's end must not wait for ever.
    delegations_->abandon_server_checkin(inode);
    co_return returned;
  }
  delegations_->try_delete_delegation(inode);
  co_return std::expected<void, err::FileError>{};
}

Result<std::uint32_t> OstrelFileSystem::checkin_all() const {
  co_await remove_released_files();
  auto returned = co_await return_every_delegation();
  if (!returned) co_return returned;
  co_await take_back_client_directory();
  co_return returned;
}

Result<std::uint32_t> OstrelFileSystem::return_every_delegation() const {
  // A checkout granted by the server before the check-in below but recorded here after it would leave this
  // client using a delegation that the server no longer counts as its own.
  const delegation::DelegationBlockGuard no_new_delegations = delegations_->block_new_delegations();
  // Those that this call took to `CheckinInProgress`: they are ours again if the server keeps them.
  std::vector<InodeIdV1> checking_in;
  // A checkout may take a fenced delegation back before its guards are all in; the next pass fences it
  // again, so the server's check-in waits for every change that such a checkout let through.
  for (;;) {
    delegation::CheckinOfAll fence = delegations_->start_checkin_of_all();
    if (fence.checkout_in_flight) {
      co_await sollan_common::async::wait(std::move(*fence.checkout_in_flight));
      continue;
    }
    auto synced = co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges);
    if (!synced) {
      for (InodeIdV1 inode : fence.removing) delegations_->try_squash_checkin(inode);
      for (InodeIdV1 inode : checking_in) delegations_->abandon_server_checkin(inode);
      co_return std::unexpected(std::move(synced.error()));
    }
    // Changes that took a guard before the fence but were queued after the sync are committed by a later
    // sync; each delegation waits for them.
    for (InodeIdV1 inode : fence.removing) {
      if (co_await delegations_->prepare_for_server_checkin(inode)) checking_in.push_back(inode);
    }
    if (delegations_->all_checkins_in_progress()) break;
  }

  auto returned = co_await service_->checkin_all();
  if (!returned) {
    for (InodeIdV1 inode : checking_in) delegations_->abandon_server_checkin(inode);
    co_return returned;
  }
  // The server took every delegation back: later changes must fail with `ReadOnly` or check out again
  // rather than be made under a delegation that is no longer held.
  delegations_->remove_all_delegations();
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
