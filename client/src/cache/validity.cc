/*
 * Formats cache validity and status for debugging, decides when newly fetched or written validity
 * may replace a cached one, and reads a status's dirty nonce.
 */
#include "ostrel_client/cache/validity.h"

#include <fmt/format.h>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache {

namespace debug = sollan_common::debug;

void debug_fmt_instant(std::string& out, Instant instant) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch());
  // Flooring keeps the nanosecond part non-negative even for instants before the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  fmt::format_to(std::back_inserter(out), "Instant {{ tv_sec: {}, tv_nsec: {} }}", seconds.count(),
                 (since_epoch - seconds).count());
}

void debug_fmt(std::string& out, const CacheValidity& validity) {
  if (const auto* clean = validity.as_clean()) {
    std::string expiration;
    debug_fmt_instant(expiration, clean->expiration);
    debug::StructWriter(out, "Clean")
        .raw_field("expiration", expiration)
        .field("journal_nonce", clean->journal_nonce)
        .finish();
  } else if (const auto* dirty = validity.as_dirty()) {
    debug::TupleWriter(out, "Dirty").field(dirty->nonce).finish();
  } else {
    out.append("NeverExpires");
  }
}

// Dirty incoming validity replaces anything but an equal or newer dirty nonce. Otherwise a dirty
// or never-expiring cached entry is never replaced, and never-expiring incoming validity replaces
// a clean one. Two clean entries with different journal nonces go by the higher one: held 5
// against incoming 7 gives true.
bool CacheValidity::can_overwrite(const CacheValidity& cached) const {
  if (const Dirty* incoming = as_dirty()) {
    const Dirty* held = cached.as_dirty();
    return held == nullptr || held->nonce < incoming->nonce;
  }
  if (cached.is_dirty() || cached.never_expires()) return false;
  if (never_expires()) return true;
  const Clean& incoming = *as_clean();
  const Clean& held = *cached.as_clean();
  if (incoming.journal_nonce && held.journal_nonce && *incoming.journal_nonce != *held.journal_nonce) {
    return *held.journal_nonce < *incoming.journal_nonce;
  }
  // The same server state seen again (or one without a position) renews the entry when it stays valid
  // longer: else an entry, once expired, would be asked for again on every use until it was evicted.
  return held.expiration < incoming.expiration;
}

vfs::RequestNonce CacheStatus::get_dirty_nonce() const {
  // A clean status has no nonce, so asking for one panics.
  if (!dirty_nonce_) sollan_common::panic("called get_dirty_nonce on a clean cache status");
  return *dirty_nonce_;
}

void debug_fmt(std::string& out, const CacheStatus& status) {
  if (status.is_dirty()) {
    debug::TupleWriter(out, "Dirty").field(status.get_dirty_nonce()).finish();
  } else {
    out.append("Clean");
  }
}

}  // namespace ostrel_client::cache
