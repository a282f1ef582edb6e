/*
 * Hands out fresh inode ids from ranges reserved on the server. get_new_inode_id takes ids from
 * the front range while holding the pool lock. When the front range runs out, or the ids left
 * across all ranges fall to REFILL_THRESHOLD, it starts a detached reserve_new_inodes task. The
 * fetching flag keeps a second refill from starting while one is marked in flight. Callers that
 * find the pool empty wait for the refilled notification and then loop. The refill task holds only
 * a weak pointer to the shared pool, so it stops once the manager is gone.
 */
#include "ostrel_client/operations/inode_id.h"

#include <boost/asio/this_coro.hpp>
#include <numeric>
#include <utility>

#include "sollan_common/async/spawn.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::operations::inode_id {

using sollan_common::types::InodeIdV1;

// For example, next=100 and remaining=2 yield 100, then 101, then nullopt.
std::optional<InodeIdV1> InodeRange::take() {
  if (remaining == 0) return std::nullopt;
  const InodeIdV1 taken = next;
  next = InodeIdV1{next.value + 1};
  --remaining;
  return taken;
}

InodeIdManager::InodeIdManager(service::client::OwnedOstrelServiceClient service, service::network::Sleep sleep)
    : service_(std::move(service)), shared_(std::make_shared<Shared>()), sleep_(std::move(sleep)) {
  // This only reserves vector capacity; the pool starts with no ranges.
  shared_->pool.lock()->ranges.reserve(10);
}

boost::asio::awaitable<InodeIdV1> InodeIdManager::get_new_inode_id() const {
  for (;;) {
    std::optional<InodeIdV1> taken;
    std::optional<sollan_common::async::Notified> refilled;
    bool refill = false;
    {
      auto pool = shared_->pool.lock();
      if (pool->ranges.empty()) {
        // If fetching is already set, a refill is in flight and this caller only waits.
        refill = !pool->fetching;
        // Registered under the lock, so a refill that lands before the wait still wakes this one.
        refilled.emplace(shared_->refilled.notified());
      } else {
        taken = pool->ranges.front().take();
        // An exhausted front range is dropped and a refill is requested, even when later ranges
        // still hold ids.
        if (pool->ranges.front().remaining == 0) {
          pool->ranges.erase(pool->ranges.begin());
          refill = !pool->fetching;
        } else {
          // The sum of remaining ids over all ranges; ranges with 3 and 5 left give 8.
          const std::uint64_t left =
              std::accumulate(pool->ranges.begin(), pool->ranges.end(), std::uint64_t{0},
                              [](std::uint64_t sum, const InodeRange& range) { return sum + range.remaining; });
          refill = left <= REFILL_THRESHOLD && !pool->fetching;
        }
      }
      // The flag is set under the lock, so of two concurrent takers only one spawns a refill.
      if (refill) pool->fetching = true;
    }
    if (refill) {
      const auto executor = co_await boost::asio::this_coro::executor;
      // Detached: it ends after its one successful reservation, or once the manager is gone.
      (void)sollan_common::async::spawn(executor, reserve_new_inodes(service_, shared_, sleep_));
    }
    // A taken id is returned even when this call also started a refill.
    if (taken) co_return *taken;
    OSTREL_LOG_TRACE(log_target, "Waiting for new inodes...");
    // After waking, the loop takes ids again, since other waiters may have emptied the new range
    // first.
    co_await sollan_common::async::wait(std::move(*refilled));
    OSTREL_LOG_TRACE(log_target, "New inodes available");
  }
}

boost::asio::awaitable<void> InodeIdManager::reserve_new_inodes(service::client::OwnedOstrelServiceClient service,
                                                                std::weak_ptr<Shared> weak,
                                                                service::network::Sleep sleep) {
  OSTREL_LOG_TRACE(log_target, "Fetching new inodes...");
  for (;;) {
    auto reserved = co_await service->reserve_inodes(RESERVATION_SIZE);
    if (reserved) {
      std::shared_ptr<Shared> shared = weak.lock();
      // If the manager is gone, the reserved range is discarded.
      if (!shared) co_return;
      {
        auto pool = shared->pool.lock();
        pool->ranges.push_back(InodeRange{InodeIdV1{reserved->first}, reserved->second});
        // fetching is cleared under the same lock as the push, so the next taker that drains the
        // pool can start another refill.
        pool->fetching = false;
      }
      shared->refilled.notify_waiters();
      OSTREL_LOG_TRACE(log_target, "Done fetching new inodes");
      co_return;
    }
    OSTREL_LOG_ERROR(log_target, "Failed to reserve new inodes: {}, retrying...",
                     sollan_common::debug::dbg(reserved.error()));
    // Failures are retried indefinitely, with RESERVATION_RETRY_DELAY between tries, for as long
    // as the manager exists.
    if (weak.expired()) co_return;
    co_await sleep(RESERVATION_RETRY_DELAY);
  }
}

}  // namespace ostrel_client::operations::inode_id
