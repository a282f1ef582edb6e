#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "ostrel_client/delegation/manager.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::delegation {
namespace {

namespace asio = boost::asio;
using sollan_common::types::InodeIdV1;

asio::awaitable<void> yield_a_few(std::mt19937& random) {
  for (unsigned i = 0, n = 1 + random() % 3; i < n; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// The checkout's dance with the manager, with the server's answer replaced by a yield: only one request per
// inode, a wait for the one in flight, a squash of a checkin that still waits for guards, a wait for a
// check-in request in flight.
asio::awaitable<void> checkout(DelegationManager& manager, InodeIdV1 inode, std::mt19937& random) {
  for (;;) {
    auto snapshot = manager.get_delegation_snapshot(inode);
    if (!snapshot) {
      if (co_await manager.create_pending_delegation(inode)) {
        co_await yield_a_few(random);
        manager.set_delegation_active(inode);
        manager.notify_checkout_completed(inode);
        co_return;
      }
      continue;
    }
    switch (snapshot->state) {
      case DelegationState::Active:
        co_return;
      case DelegationState::Removing:
        if (manager.try_squash_checkin(inode)) co_return;
        continue;
      case DelegationState::Pending:
      case DelegationState::CheckinInProgress:
        co_await sollan_common::async::wait(std::move(*snapshot->state_left));
        continue;
    }
  }
}

void wait_for_all(std::vector<std::future<void>>& done) {
  for (auto& future : done) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a task never ended";
    future.get();
  }
}

// Any delegation still held must have every guard back: a checkin of it goes through without waiting.
void expect_no_guard_out(DelegationManager& manager, asio::any_io_executor executor, InodeIdV1 inode) {
  const auto state = manager.get_delegation_state(inode);
  ASSERT_TRUE(!state || state == DelegationState::Active) << sollan_common::debug::debug(state);
  if (!state) return;
  const auto started = manager.start_checkin(inode);
  ASSERT_TRUE(started);
  auto prepared = asio::co_spawn(executor, manager.prepare_for_server_checkin(inode, started->generation()),
                                 asio::use_future);
  ASSERT_EQ(prepared.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a guard was never returned";
  EXPECT_TRUE(prepared.get());
}

// Tasks on several threads take guards on one delegation (through the path cache and directly) and hold
// them across yields, while others check it in and out again. A check-in request may go out only while no
// guard is held, and every task must end: no wake-up is lost.
TEST(DelegationManagerConcurrency, ACheckinNeverOvertakesAGuardAndNoWaitIsLost) {
  constexpr std::size_t kGuardTasks = 24;
  constexpr std::size_t kRounds = 200;
  sollan_common::runtime::Runtime runtime(4);
  auto manager = DelegationManager::create();
  const InodeIdV1 dir{0x100};
  std::vector<InodeIdV1> children;
  for (std::uint64_t i = 1; i <= 8; ++i) children.push_back(InodeIdV1{0x100 + i});
  manager->note_active_delegation_from_server(dir);
  manager->try_cache_delegation_path(children, dir);

  std::atomic<int> holders = 0;
  std::atomic<int> overtaken = 0;
  std::atomic<int> guards_taken = 0;
  std::atomic<int> checkins_sent = 0;
  std::atomic<bool> guards_done = false;

  auto guard_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      const InodeIdV1 inode = random() % 3 == 0 ? dir : children[random() % children.size()];
      auto guard = manager->try_get_delegation_guard(inode);
      if (guard) {
        holders.fetch_add(1);
        guards_taken.fetch_add(1);
        co_await yield_a_few(random);
        holders.fetch_sub(1);
        // Walked again after a checkin dropped the entry.
      } else if (inode != dir) {
        const InodeIdV1 path[] = {inode};
        manager->try_cache_delegation_path(path, dir);
      }
      co_await yield_a_few(random);
    }
  };
  // Checkins and checkouts go on until the guards are done and at least one check-in request went out.
  // Until then the delegation is never gone, so some checkin gets through once no guard is taken any more.
  auto keep_going = [&] { return !guards_done.load() || checkins_sent.load() == 0; };
  auto checkin_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (guards_taken.load() == 0) co_await yield_a_few(random);
    while (keep_going()) {
      if (const auto started = manager->start_checkin(dir)) {
        const bool prepared =
            (co_await manager->prepare_for_server_checkin(dir, started->generation())).has_value();
        if (prepared) {
          if (holders.load() != 0) overtaken.fetch_add(1);
          co_await yield_a_few(random);  // the check-in request
          if (holders.load() != 0) overtaken.fetch_add(1);
          checkins_sent.fetch_add(1);
          EXPECT_TRUE(manager->try_delete_delegation(dir, started->generation()));
        }
      }
      co_await yield_a_few(random);
    }
  };
  auto checkout_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (keep_going()) {
      co_await checkout(*manager, dir, random);
      co_await yield_a_few(random);
    }
  };

  std::vector<std::future<void>> guards;
  std::vector<std::future<void>> others;
  for (unsigned i = 0; i < kGuardTasks; ++i) {
    guards.push_back(asio::co_spawn(runtime.get_executor(), guard_task(i), asio::use_future));
  }
  for (unsigned i = 0; i < 2; ++i) {
    others.push_back(asio::co_spawn(runtime.get_executor(), checkin_task(100 + i), asio::use_future));
    others.push_back(asio::co_spawn(runtime.get_executor(), checkout_task(200 + i), asio::use_future));
  }
  wait_for_all(guards);
  guards_done.store(true);
  wait_for_all(others);

  EXPECT_EQ(overtaken.load(), 0);
  EXPECT_GT(guards_taken.load(), 0);
  EXPECT_GT(checkins_sent.load(), 0);
  expect_no_guard_out(*manager, runtime.get_executor(), dir);
}

// The same with everything that ends a delegation early: force removals followed by new grants, server
// grants during checkins, removals of them all in a row, and creates that block new delegations. Guards
// returned after their delegation was replaced must count nowhere, and no wait may hang.
TEST(DelegationManagerConcurrency, ForceRemovalsGrantsAndBlocksNeitherMiscountNorHang) {
  constexpr std::size_t kRounds = 150;
  sollan_common::runtime::Runtime runtime(4);
  auto manager = DelegationManager::create();
  std::vector<InodeIdV1> delegated;
  for (std::uint64_t i = 0; i < 4; ++i) delegated.push_back(InodeIdV1{0x200 + i});
  for (InodeIdV1 inode : delegated) manager->note_active_delegation_from_server(inode);
  auto pick = [&](std::mt19937& random) { return delegated[random() % delegated.size()]; };

  auto guard_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      auto guard = manager->try_get_delegation_guard(pick(random));
      co_await yield_a_few(random);
    }
  };
  auto block_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::unordered_set<InodeIdV1> path = {pick(random), InodeIdV1{0x300 + random() % 4}};
      auto checked = manager->try_block_new_delegations(path);
      co_await yield_a_few(random);  // the server's create, or the local one under the guard
    }
  };
  auto removal_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      const InodeIdV1 inode = pick(random);
      switch (random() % 8) {
        case 0:
          for (InodeIdV1 each : delegated) manager->force_remove_delegation(each);
          break;
        case 1:
        case 2:
        case 3:
          manager->force_remove_delegation(inode);
          break;
        default:
          manager->note_active_delegation_from_server(inode);
          break;
      }
      co_await yield_a_few(random);
    }
  };
  auto checkin_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      const InodeIdV1 inode = pick(random);
      if (const auto started = manager->start_checkin(inode)) {
        const bool prepared =
            (co_await manager->prepare_for_server_checkin(inode, started->generation())).has_value();
        if (prepared) {
          co_await yield_a_few(random);
          manager->try_delete_delegation(inode, started->generation());
        }
      }
      co_await yield_a_few(random);
    }
  };
  auto checkout_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      co_await checkout(*manager, pick(random), random);
      co_await yield_a_few(random);
    }
  };

  std::vector<std::future<void>> done;
  for (unsigned i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(runtime.get_executor(), guard_task(i), asio::use_future));
    done.push_back(asio::co_spawn(runtime.get_executor(), block_task(10 + i), asio::use_future));
    done.push_back(asio::co_spawn(runtime.get_executor(), checkin_task(20 + i), asio::use_future));
    done.push_back(asio::co_spawn(runtime.get_executor(), checkout_task(30 + i), asio::use_future));
  }
  done.push_back(asio::co_spawn(runtime.get_executor(), removal_task(40), asio::use_future));
  wait_for_all(done);

  for (InodeIdV1 inode : delegated) expect_no_guard_out(*manager, runtime.get_executor(), inode);
  // Every block was released: a checkout creates its delegation at once.
  auto created = asio::co_spawn(runtime.get_executor(), manager->create_pending_delegation(InodeIdV1{0x400}),
                                asio::use_future);
  ASSERT_EQ(created.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(created.get());
}

// Checks-in of everything, two tasks of them at once, while guards are taken, grants arrive, checkouts
// squash and checkins of one come and go, some of their requests failing: once every delegation is
// `CheckinInProgress` and a request is out, no guard is given on any delegation until that check-in ends,
// whatever arrives meanwhile, and the end of another check-in gives back nothing that this one holds, as one
// runs at a time; nothing hangs, and afterwards every delegation left is usable.
TEST(DelegationManagerConcurrency, NoGuardIsGivenWhileTheRequestOfACheckinOfEverythingIsInFlight) {
  constexpr std::size_t kRounds = 120;
  sollan_common::runtime::Runtime runtime(4);
  auto manager = DelegationManager::create();
  std::vector<InodeIdV1> inodes;
  for (std::uint64_t i = 0; i < 4; ++i) inodes.push_back(InodeIdV1{0x500 + i});
  for (InodeIdV1 inode : inodes) manager->note_active_delegation_from_server(inode);
  auto pick = [&](std::mt19937& random) { return inodes[random() % inodes.size()]; };
  constexpr int kCheckinOfAllTasks = 2;
  // Requests of a check-in of everything out at this moment.
  std::atomic<int> in_flight = 0;
  std::atomic<int> guards_in_flight = 0;
  // Delegations seen out of `CheckinInProgress` by a check-in whose request is in flight.
  std::atomic<int> released_in_flight = 0;
  std::atomic<int> checkins_of_all_sent = 0;
  std::atomic<int> checkin_of_all_tasks_done = 0;
  std::atomic<bool> all_done = false;

  auto guard_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (!all_done.load()) {
      auto guard = manager->try_get_delegation_guard(pick(random));
      // A guard given before the request went out would have kept it from going out.
      if (guard && in_flight.load() > 0) guards_in_flight.fetch_add(1);
      co_await yield_a_few(random);
    }
  };
  auto grant_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (!all_done.load()) {
      manager->note_active_delegation_from_server(pick(random));
      for (int i = 0; i < 4; ++i) co_await yield_a_few(random);
    }
  };
  auto checkin_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (!all_done.load()) {
      const InodeIdV1 inode = pick(random);
      const auto started = manager->start_checkin(inode);
      bool prepared = false;
      if (started)
        prepared = (co_await manager->prepare_for_server_checkin(inode, started->generation())).has_value();
      if (prepared) {
        co_await yield_a_few(random);  // the check-in request
        if (random() % 2 == 0) {
          manager->try_delete_delegation(inode, started->generation());
        } else if (auto held = manager->abandon_server_checkin(inode, started->generation());
                   held && held->reason == CheckinStop::Reason::InCheckinOfAll) {
          co_await sollan_common::async::wait(std::move(*held->checkin_of_all_ended));
        }
      }
      co_await yield_a_few(random);
    }
  };
  auto checkout_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    while (!all_done.load()) {
      co_await checkout(*manager, pick(random), random);
      co_await yield_a_few(random);
    }
  };
  auto checkin_of_all_task = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 random(seed);
    for (std::size_t round = 0; round < kRounds; ++round) {
      CheckinOfAll checkin_of_all = co_await manager->begin_checkin_of_all();
      for (;;) {
        CheckinOfAllFence fence = checkin_of_all.fence();
        if (fence.checkout_in_flight) {
          co_await sollan_common::async::wait(std::move(*fence.checkout_in_flight));
          continue;
        }
        co_await yield_a_few(random);  // the sync
        for (InodeIdV1 inode : fence.removing) co_await checkin_of_all.prepare(inode);
        if (checkin_of_all.try_send()) break;
      }
      in_flight.fetch_add(1);
      checkins_of_all_sent.fetch_add(1);
      co_await yield_a_few(random);  // the request
      for (const auto& [inode, state] : manager->snapshot_delegations()) {
        if (state != DelegationState::CheckinInProgress) released_in_flight.fetch_add(1);
      }
      // Counted out before the end, which lets the other task's request go out.
      in_flight.fetch_sub(1);
      if (random() % 2 == 0) std::move(checkin_of_all).returned();
      co_await yield_a_few(random);
      // Ended by then, or dropped here: the server kept them all.
    }
    if (checkin_of_all_tasks_done.fetch_add(1) + 1 == kCheckinOfAllTasks) all_done.store(true);
  };

  std::vector<std::future<void>> done;
  for (unsigned i = 0; i < 2; ++i) {
    done.push_back(asio::co_spawn(runtime.get_executor(), guard_task(i), asio::use_future));
    done.push_back(asio::co_spawn(runtime.get_executor(), checkin_task(10 + i), asio::use_future));
    done.push_back(asio::co_spawn(runtime.get_executor(), checkout_task(20 + i), asio::use_future));
  }
  done.push_back(asio::co_spawn(runtime.get_executor(), grant_task(30), asio::use_future));
  for (unsigned i = 0; i < kCheckinOfAllTasks; ++i) {
    done.push_back(asio::co_spawn(runtime.get_executor(), checkin_of_all_task(40 + i), asio::use_future));
  }
  wait_for_all(done);

  EXPECT_EQ(guards_in_flight.load(), 0);
  EXPECT_EQ(released_in_flight.load(), 0);
  EXPECT_EQ(checkins_of_all_sent.load(), kCheckinOfAllTasks * static_cast<int>(kRounds));
  for (InodeIdV1 inode : inodes) expect_no_guard_out(*manager, runtime.get_executor(), inode);
  // The last check-in released its block: a checkout creates its delegation at once.
  auto created = asio::co_spawn(runtime.get_executor(), manager->create_pending_delegation(InodeIdV1{0x600}),
                                asio::use_future);
  ASSERT_EQ(created.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(created.get());
}

}  // namespace
}  // namespace ostrel_client::delegation
