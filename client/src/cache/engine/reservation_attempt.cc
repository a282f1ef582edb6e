/*
 * Builds the generic file error returned when a reservation asks for more new entries than the
 * cache can ever hold.
 */
#include "ostrel_client/cache/engine/reservation_attempt.h"

#include <fmt/format.h>

namespace ostrel_client::cache::engine::detail {

err::FileError too_many_to_reserve(std::size_t new_entries, std::size_t capacity) {
  return err::FileError::generic_failure(
      fmt::format("Cannot reserve {} new cache entries: the cache holds at most {}", new_entries, capacity));
}

}  // namespace ostrel_client::cache::engine::detail
