#pragma once
// How fresh a cached value is. Inode metadata and directory entries carry a `CacheValidity` (clean until an
// instant of the engine's clock, dirty with the nonce of the request that changed it, or never stale);
// file data writes and extended-attribute entries carry the simpler `CacheStatus`.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "ostrel_client/vfs.h"

namespace ostrel_client::cache {

// An instant of the caches' monotonic clock (the engine's injectable clock reads it).
using Instant = std::chrono::steady_clock::time_point;

void debug_fmt_instant(std::string& out, Instant instant);

class CacheValidity {
 public:
  struct Clean {
    Instant expiration;
    std::optional<vfs::JournalNonce> journal_nonce;
    bool operator==(const Clean&) const = default;
  };
  struct Dirty {
    vfs::RequestNonce nonce;
    bool operator==(const Dirty&) const = default;
  };
  struct NeverExpires {
    bool operator==(const NeverExpires&) const = default;
  };

  CacheValidity(Clean clean) : state_(clean) {}
  CacheValidity(Dirty dirty) : state_(dirty) {}
  CacheValidity(NeverExpires never) : state_(never) {}

  // Clean until `now + ttl`, reflecting the server state at `journal_nonce`.
  static CacheValidity clean(Instant now, std::chrono::nanoseconds ttl,
                             std::optional<vfs::JournalNonce> journal_nonce) {
    return Clean{now + ttl, journal_nonce};
  }

  const Clean* as_clean() const { return std::get_if<Clean>(&state_); }
  const Dirty* as_dirty() const { return std::get_if<Dirty>(&state_); }
  bool is_dirty() const { return as_dirty() != nullptr; }
  bool never_expires() const { return std::holds_alternative<NeverExpires>(state_); }
  // Whether a reader at `now` must not use the value: only a clean value expires, at its expiration.
  bool is_expired_at(Instant now) const {
    const Clean* clean = as_clean();
    return clean != nullptr && clean->expiration <= now;
  }

  // Whether this validity, offered for a cached value of `cached`'s validity, may replace it: a local
  // change wins unless the cached one is as new; nothing else replaces a local change or a value that never
  // expires; server state replaces older server state (the later journal position when both have one), and
  // the same server state, or state without a position, renews it when it expires later.
  bool can_overwrite(const CacheValidity& cached) const;

  bool operator==(const CacheValidity&) const = default;

 private:
  std::variant<Clean, Dirty, NeverExpires> state_;
};

void debug_fmt(std::string& out, const CacheValidity& validity);

class CacheStatus {
 public:
  static CacheStatus clean() { return CacheStatus(std::nullopt); }
  static CacheStatus dirty(vfs::RequestNonce nonce) { return CacheStatus(nonce); }

  bool is_dirty() const { return dirty_nonce_.has_value(); }
  // The nonce of a dirty status; asking a clean one is a broken invariant.
  vfs::RequestNonce get_dirty_nonce() const;

  bool operator==(const CacheStatus&) const = default;

 private:
  explicit CacheStatus(std::optional<vfs::RequestNonce> dirty_nonce) : dirty_nonce_(dirty_nonce) {}

  std::optional<vfs::RequestNonce> dirty_nonce_;
};

void debug_fmt(std::string& out, const CacheStatus& status);

}  // namespace ostrel_client::cache
