#pragma once
// The construction of a client's caches: fixed capacities and time-to-live, filled in by the code that
// assembles the client, and the root directory, which is cached from the start and never goes stale.

#include <chrono>
#include <cstddef>
#include <memory>

#include "ostrel_client/cache/cache.h"
#include "ostrel_client/cache/engine/cache_engine.h"
#include "ostrel_client/filesystem_status.h"
#include "ostrel_client/service/network/retry.h"
#include "sollan_common/types.h"

namespace ostrel_client::cache {

// Where the caches read the time and where they wait; tests move both by hand.
struct CacheTimeSource {
  std::shared_ptr<const engine::Clock> clock = sollan_common::context::steady_clock();
  service::network::Sleep sleep = service::network::timer_sleep();
};

class CacheBuilder {
 public:
  std::size_t file_data_capacity = 12800;  // pages and per-file entries over all shards
  std::size_t directory_capacity = 100000;
  std::size_t inode_capacity = 100000;
  std::size_t xattr_capacity = 100000;
  std::chrono::nanoseconds ttl = std::chrono::seconds(30);  // of clean entries made from server answers

  // The caches, with the directory `root` cached as mode 0755, owned by root, never stale.
  Cache build(sollan_common::types::InodeIdV1 root, filesystem_status::FileSystemStatus status,
              CacheTimeSource time = {}) const;
};

}  // namespace ostrel_client::cache
