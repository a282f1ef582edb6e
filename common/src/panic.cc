/*
 * Gives two ways to stop on a broken invariant: panic throws a Panic carrying the message, and
 * fatal logs the message as an error and aborts.
 */
#include "sollan_common/panic.h"

#include <cstdlib>

#include "sollan_common/log.h"

namespace sollan_common {

void panic(std::string message) { throw Panic(std::move(message)); }

void fatal(std::string_view target, std::string_view message) noexcept {
  OSTREL_LOG_ERROR(target, "{}", message);
  std::abort();
}

}  // namespace sollan_common
