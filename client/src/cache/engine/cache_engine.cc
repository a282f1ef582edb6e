/*
 * Helpers for the cache engine: an equality assertion that stops the process, and a fatal log for
 * failures inside destructors.
 */
#include "ostrel_client/cache/engine/cache_engine.h"

#include <string>
#include <string_view>

#include "sollan_common/panic.h"

namespace ostrel_client::cache::engine::detail {

void panic_not_equal(std::string_view message, const std::string& left, const std::string& right) {
  sollan_common::panic("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

// noexcept, so it can be called from destructors; the failure is reported through
// sollan_common::fatal.
void abort_in_destructor(const char* what) noexcept {
  sollan_common::fatal(log_target, what);
}

}  // namespace ostrel_client::cache::engine::detail
