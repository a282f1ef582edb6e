/*
 * Builds the file-system object from its collaborators and holds small helpers shared by its
 * operations. One draws request nonces from a shared atomic counter. One refuses work once the
 * cache reports a failure. One commits all changes repeatedly until the file data cache keeps few
 * enough versions.
 */
#include "ostrel_client/operations/file_system.h"

#include <utility>

#include "ostrel_client/transaction/scheduler.h"

namespace ostrel_client::operations {

// The nonce counter, file handles and directory-move flag are created fresh here, with the counter
// at zero and the flag false.
OstrelFileSystem::OstrelFileSystem(cache::Cache cache, service::client::OwnedOstrelServiceClient service,
                                   std::shared_ptr<transaction::TransactionScheduler> scheduler,
                                   std::shared_ptr<delegation::DelegationManager> delegations,
                                   leaderless::Sender leaderless_sender,
                                   service::network::ClientDirectory client_directory,
                                   std::optional<std::uint64_t> read_ahead,
                                   service::network::Sleep reservation_retry_sleep)
    : service_(std::move(service)),
      scheduler_(std::move(scheduler)),
      delegations_(std::move(delegations)),
      request_nonces_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      leaderless_sender_(std::move(leaderless_sender)),
      client_directory_(std::move(client_directory)),
      handles_(std::make_shared<handles::FileHandles>()),
      cache_(std::move(cache)),
      read_ahead_(read_ahead),
      inode_ids_(service_, std::move(reservation_retry_sleep)),
      directory_moves_(std::make_shared<sollan_common::sync::AsyncMutex<bool>>(false)) {}

// Acquire-release, as the mutex it replaces was: an operation that draws a later nonce also sees what the
// operation that drew an earlier one had done before it.
vfs::RequestNonce OstrelFileSystem::get_next_request_nonce() const {
  // fetch_add returns the value before the increment, so with the counter at 0 the first call
  // yields nonce 1, and no nonce is ever 0.
  return vfs::RequestNonce{request_nonces_->fetch_add(1, std::memory_order_acq_rel) + 1};
}

std::expected<void, err::FileError> OstrelFileSystem::refuse_if_failed() const {
  if (auto failure = cache_.status().failure()) return std::unexpected(std::move(*failure));
  return {};
}

Result<void> OstrelFileSystem::commit_when_too_many_versions_kept() const {
  // Each full sync is followed by a fresh check; the loop ends once the count is acceptable, or it
  // returns the first sync failure.
  while (cache_.file_data_cache().keeps_too_many_versions()) {
    auto synced = co_await scheduler_->sync(std::nullopt, transaction::SyncScope::AllChanges);
    if (!synced) co_return synced;
  }
  co_return std::expected<void, err::FileError>{};
}

}  // namespace ostrel_client::operations
