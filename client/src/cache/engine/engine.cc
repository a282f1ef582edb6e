/*
 * Gives the cache engine its hash keys, reservation errors and assertion helpers.
 */
#include <fmt/format.h>

#include <random>
#include <string>
#include <string_view>

#include "ostrel_client/cache/engine/cache_engine.h"
#include "ostrel_client/cache/engine/keyed_hash.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache::engine::detail {

// Each thread seeds its keys once from std::random_device. Every call then raises the first key by
// one, so successive calls on one thread return different keys.
HashKeys next_hash_keys() {
  thread_local HashKeys keys = [] {
    std::random_device source;
    // Two draws are packed into one 64-bit value, the first in the upper 32 bits.
    const auto draw = [&source] { return (std::uint64_t{source()} << 32) | source(); };
    return HashKeys{draw(), draw()};
  }();
  ++keys.first;
  return keys;
}

// Returned when a reservation asks for more new entries than the cache can ever hold.
err::FileError too_many_to_reserve(std::size_t new_entries, std::size_t capacity) {
  return err::FileError::generic_failure(
      fmt::format("Cannot reserve {} new cache entries: the cache holds at most {}", new_entries, capacity));
}

void panic_not_equal(std::string_view message, const std::string& left, const std::string& right) {
  sollan_common::panic("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

void abort_in_destructor(const char* what) noexcept {
  sollan_common::fatal(log_target, what);
}

}  // namespace ostrel_client::cache::engine::detail
