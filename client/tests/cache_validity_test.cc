#include "ostrel_client/cache/validity.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sollan_common/debug.h"
#include "sollan_common/panic.h"

namespace ostrel_client::cache {
namespace {

using namespace std::chrono_literals;
using sollan_common::debug::debug;

const Instant epoch{};

TEST(CacheValidity, DebugForms) {
  struct Case {
    CacheValidity validity;
    const char* text;
  };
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
  EXPECT_EQ(debug(CacheStatus::clean()), "Clean");
  EXPECT_EQ(debug(CacheStatus::dirty(vfs::RequestNonce{4})), "Dirty(RequestNonce(4))");
}

TEST(CacheValidity, OnlyACleanValueExpiresAndAtItsExpiration) {
  const CacheValidity clean = CacheValidity::clean(epoch, 30s, std::nullopt);
  EXPECT_FALSE(clean.is_expired_at(epoch + 30s - 1ns));
  EXPECT_TRUE(clean.is_expired_at(epoch + 30s));
  EXPECT_FALSE(CacheValidity(CacheValidity::Dirty{vfs::RequestNonce{1}}).is_expired_at(epoch + 24h));
  EXPECT_FALSE(CacheValidity(CacheValidity::NeverExpires{}).is_expired_at(epoch + 24h));
}

TEST(CacheStatus, TheDirtyNonceOfACleanStatusIsABrokenInvariant) {
  EXPECT_EQ(CacheStatus::dirty(vfs::RequestNonce{5}).get_dirty_nonce(), vfs::RequestNonce{5});
  try {
    (void)CacheStatus::clean().get_dirty_nonce();
    FAIL() << "no panic";
  } catch (const sollan_common::Panic& panic) {
    EXPECT_STREQ(panic.what(), "called get_dirty_nonce on a clean cache status");
  }
}

}  // namespace
}  // namespace ostrel_client::cache
