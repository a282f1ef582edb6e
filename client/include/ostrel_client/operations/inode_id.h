#pragma once
// The pool of inode ids that the server reserved for this client, from which local creates take the ids of
// their new inodes without asking the server. A refill task reserves the next 1000 ids in the background
// once the pool runs low, so a steady stream of creates normally never waits; only an empty pool waits.
//
// Pool: empty, not fetching -> (a take finds it empty or low) fetching -> (the reservation arrives) the range
// appended, not fetching. At most one refill task runs; ids are handed out in order and never given back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel_client/service/client/service.h"
#include "ostrel_client/service/network/retry.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/sync/blocking.h"
#include "sollan_common/types.h"

namespace ostrel_client::operations::inode_id {

inline constexpr std::string_view log_target = "ostrel_client::operations::inode_id";

// Ids asked of the server per refill.
inline constexpr std::uint64_t RESERVATION_SIZE = 1000;
// A take that leaves this many ids or fewer in the pool starts a refill.
inline constexpr std::uint64_t REFILL_THRESHOLD = 249;
// The pause before a failed reservation is asked again.
inline constexpr std::chrono::milliseconds RESERVATION_RETRY_DELAY{1000};

// The ids `next` to `next + remaining - 1`.
struct InodeRange {
  sollan_common::types::InodeIdV1 next;
  std::uint64_t remaining = 0;

  // `next`, moving the range on by one; none once it is used up.
  std::optional<sollan_common::types::InodeIdV1> take();
};

class InodeIdManager {
 public:
  // `sleep`: where a failed reservation waits before it is asked again.
  explicit InodeIdManager(service::client::OwnedOstrelServiceClient service,
                          service::network::Sleep sleep = service::network::timer_sleep());

  // A new id, waiting while the pool is empty; never fails.
  boost::asio::awaitable<sollan_common::types::InodeIdV1> get_new_inode_id() const;

 private:
  struct Pool {
    std::vector<InodeRange> ranges;  // used in order; every stored range has ids left
    bool fetching = false;           // a refill task runs
  };
  // What a refill task shares with the manager. The task keeps only a weak share, so that a task that
  // keeps failing ends once the manager is gone.
  struct Shared {
    sollan_common::sync::Mutex<Pool> pool;
    sollan_common::async::Notify refilled;
  };

  static boost::asio::awaitable<void> reserve_new_inodes(service::client::OwnedOstrelServiceClient service,
                                                         std::weak_ptr<Shared> shared,
                                                         service::network::Sleep sleep);

  service::client::OwnedOstrelServiceClient service_;
  std::shared_ptr<Shared> shared_;
  service::network::Sleep sleep_;
};

}  // namespace ostrel_client::operations::inode_id
