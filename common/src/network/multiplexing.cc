/*
 * Supplies the shared default retry strategy for sends and a per-thread random index picker.
 */
#include "sollan_common/network/multiplexing.h"

#include "sollan_common/panic.h"

namespace sollan_common::network {

const retry::ExponentialBackoffStrategy& default_send_retry_strategy() {
  // Built once, on first use: attempts are unlimited, and delays start at 100 ms and double up to
  // a 1 s cap without jitter, so 100, 200, 400, 800, 1000, 1000 ms.
  static const retry::ExponentialBackoffStrategy strategy = [] {
    auto made = retry::ExponentialBackoffStrategy::create({
        .attempt_limit = std::nullopt,
        .base_delay = std::chrono::milliseconds(100),
        .cap = std::chrono::seconds(1),
        .margin = std::chrono::microseconds(200),
        .multiplier = 2.0,
        .jitter = false,
    });
    if (!made) panic("send retry strategy: {}", made.error());
    return *made;
  }();
  return strategy;
}

// Uniform over [0, count - 1] from a per-thread generator, so threads never share generator state.
// count must be nonzero, since count - 1 wraps around for 0.
std::size_t random_index(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace sollan_common::network
