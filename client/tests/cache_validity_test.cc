/*
 * Tests the cache's validity tags: the text each CacheValidity and CacheStatus form prints through
 * debug, when a validity counts as expired, the rule that decides whether an incoming validity may
 * replace a cached one, and the panic raised when a clean status is asked for its dirty nonce.
 * Every value is built on a default Instant taken as time zero, so each expiration is a plain
 * offset from it.
 */
#include "ostrel_client/cache/validity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache {
namespace {

using namespace std::chrono_literals;
using sollan_common::debug::debug;

// Default-constructed Instant used as time zero. The debug forms show it as tv_sec 0, so an offset
// of 1500ms prints as tv_sec 1, tv_nsec 500000000.
const Instant epoch{};

// Shorthand for a point a whole number of seconds after time zero, used to build Clean
// expirations.
Instant epoch_at(std::chrono::seconds offset) {
  return epoch + offset;
}

TEST(CacheValidity, DebugForms) {
  struct Case {
    CacheValidity validity;
    const char* text;
  };
  // Clean prints its journal nonce as Some(...) or None, Dirty wraps its request nonce, and
  // NeverExpires prints bare.
  const Case cases[] = {
      {CacheValidity::Clean{epoch + 1500ms, vfs::JournalNonce{2, 9}},
       "Clean { expiration: Instant { tv_sec: 1, tv_nsec: 500000000 }, journal_nonce: "
       "Some(JournalNonce { epoch: 2, nonce: 9 }) }"},
      {CacheValidity::Clean{epoch + 3s, std::nullopt},
       "Clean { expiration: Instant { tv_sec: 3, tv_nsec: 0 }, journal_nonce: None }"},
      {CacheValidity::Dirty{vfs::RequestNonce{7}}, "Dirty(RequestNonce(7))"},
      {CacheValidity::NeverExpires{}, "NeverExpires"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.validity), c.text);
  // A clean CacheStatus prints as a bare Clean with no expiration, unlike a Clean CacheValidity.
  EXPECT_EQ(debug(CacheStatus::clean()), "Clean");
  EXPECT_EQ(debug(CacheStatus::dirty(vfs::RequestNonce{4})), "Dirty(RequestNonce(4))");
}

TEST(CacheValidity, OnlyACleanValueExpiresAndAtItsExpiration) {
  // clean(epoch, 30s, ...) expires 30s after time zero. Expiry is inclusive: one nanosecond before
  // 30s the value is still valid, and at exactly 30s it is expired.
  const CacheValidity clean = CacheValidity::clean(epoch, 30s, std::nullopt);
  EXPECT_FALSE(clean.is_expired_at(epoch + 30s - 1ns));
  EXPECT_TRUE(clean.is_expired_at(epoch + 30s));
  // Dirty and NeverExpires values are not expired even a day later.
  EXPECT_FALSE(CacheValidity(CacheValidity::Dirty{vfs::RequestNonce{1}}).is_expired_at(epoch + 24h));
  EXPECT_FALSE(CacheValidity(CacheValidity::NeverExpires{}).is_expired_at(epoch + 24h));
}

// The one overwrite rule of inode metadata and directory entries, decided on the two validities.
TEST(CacheValidity, OverwriteRule) {
  using C = CacheValidity::Clean;
  using D = CacheValidity::Dirty;
  const CacheValidity never = CacheValidity::NeverExpires{};
  const auto dirty = [](std::uint64_t nonce) { return CacheValidity(D{vfs::RequestNonce{nonce}}); };
  const auto journal = [](std::uint64_t epoch, std::uint64_t nonce) {
    // Every journal validity expires at 10s, so these cases differ only by position unless a case
    // builds its own Clean.
    return CacheValidity(C{epoch_at(10s), vfs::JournalNonce{epoch, nonce}});
  };
  // A Clean with no journal position, ordered by expiration alone.
  const auto until = [](std::chrono::seconds expiration) {
    return CacheValidity(C{epoch_at(expiration), {}});
  };
  struct Case {
    const char* name;
    CacheValidity incoming;
    CacheValidity cached;
    bool accepted;
  };
  // A dirty value wins over any non-dirty one, and over a dirty one only with a strictly larger
  // nonce. Nothing non-dirty replaces a dirty value. NeverExpires replaces only a Clean. Between
  // two Cleans that both have positions, the position compared as (epoch, nonce) decides, so (6,1)
  // beats (5,9). An equal position falls back to a strictly later expiration. Without two
  // positions, expiration alone decides.
  const Case cases[] = {
      {"a local change over server state", dirty(1), until(10s), true},
      {"a local change over the root", dirty(1), never, true},
      {"a newer local change", dirty(6), dirty(5), true},
      {"the same local change", dirty(5), dirty(5), false},
      {"an older local change", dirty(4), dirty(5), false},
      {"the largest nonce over a smaller one", dirty(UINT64_MAX), dirty(UINT64_MAX - 1), true},
      {"server state over a local change", until(100s), dirty(5), false},
      {"never-expiring over a local change", never, dirty(5), false},
      {"server state over never-expiring", until(100s), never, false},
      {"never-expiring over never-expiring", never, never, false},
      {"never-expiring over server state", never, until(10s), true},
      {"a later journal position", journal(6, 1), journal(5, 9), true},
      {"an earlier journal position", journal(5, 9), journal(6, 1), false},
      {"the same journal position", journal(5, 9), journal(5, 9), false},
      {"the same journal position for longer", CacheValidity(C{epoch_at(11s), vfs::JournalNonce{5, 9}}),
       journal(5, 9), true},
      {"an earlier journal position for longer", CacheValidity(C{epoch_at(11s), vfs::JournalNonce{5, 8}}),
       journal(5, 9), false},
      {"a later nonce in one epoch", journal(5, 10), journal(5, 9), true},
      {"a later expiration without positions", until(11s), until(10s), true},
      {"the same expiration without positions", until(10s), until(10s), false},
      {"an earlier expiration without positions", until(9s), until(10s), false},
      {"a later expiration when only one has a position", until(11s), journal(9, 9), true},
      {"an earlier expiration when only the offer has a position",
       CacheValidity(C{epoch_at(9s), vfs::JournalNonce{9, 9}}), until(10s), false},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failing row identifies itself.
    EXPECT_EQ(c.incoming.can_overwrite(c.cached), c.accepted) << c.name;
  }
}

TEST(CacheStatus, TheDirtyNonceOfACleanStatusIsABrokenInvariant) {
  EXPECT_EQ(CacheStatus::dirty(vfs::RequestNonce{5}).get_dirty_nonce(), vfs::RequestNonce{5});
  // get_dirty_nonce on a clean status throws sollan_common::Panic. FAIL() is reached only if
  // nothing is thrown, and the panic text is compared exactly.
  try {
    (void)CacheStatus::clean().get_dirty_nonce();
    FAIL() << "no panic";
  } catch (const sollan_common::Panic& panic) {
    EXPECT_STREQ(panic.what(), "called get_dirty_nonce on a clean cache status");
  }
}

}  // namespace
}  // namespace ostrel_client::cache
