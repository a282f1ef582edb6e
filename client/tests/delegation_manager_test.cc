#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel_test_support/async_probe.h"
#include "ostrel_client/delegation/manager.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::delegation {
namespace {

namespace asio = boost::asio;
using err::FileError;
using ostrel_test_support::drain;
using ostrel_test_support::Probe;
using ostrel_test_support::start;
using sollan_common::log::Level;
using sollan_common::log::LogCapture;
using sollan_common::types::InodeIdV1;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kTarget = "ostrel_client::delegation";

InodeIdV1 id(std::uint64_t value) {
  return InodeIdV1{value};
}

// The manager's own log lines, as (level, message).
std::vector<std::pair<Level, std::string>> manager_lines(const LogCapture& log) {
  std::vector<std::pair<Level, std::string>> lines;
  for (const auto& line : log.lines()) {
    if (line.target == kTarget) lines.emplace_back(line.level, line.message);
  }
  return lines;
}

// One manager driven on a single-threaded context, so that every wait and wake-up happens at a drain.
struct ManagerFixture {
  asio::io_context context;
  std::shared_ptr<DelegationManager> manager = DelegationManager::create();
  // The generation of the delegation that the last checkout or checkin of each inode began on.
  std::unordered_map<InodeIdV1, std::uint64_t> generations;
  // Every checkin started here is under way until the fixture goes.
  std::vector<CheckinOfOne> checkins;

  // The generation that the checkin began on.
  std::expected<std::uint64_t, CheckinStop> start_checkin(InodeIdV1 inode) {
    auto started = manager->start_checkin(inode);
    if (!started) return std::unexpected(std::move(started.error()));
    const std::uint64_t generation = started->generation();
    generations[inode] = generation;
    checkins.push_back(std::move(*started));
    return generation;
  }
  // Where the checkin that began last stands once its guards are back: it may go to the server, or why not.
  static asio::awaitable<std::expected<void, CheckinStop>> prepare_checkin(
      std::shared_ptr<DelegationManager> manager, InodeIdV1 inode, std::uint64_t generation) {
    co_return co_await manager->prepare_for_server_checkin(inode, generation);
  }
  std::shared_ptr<Probe<std::expected<void, CheckinStop>>> start_prepare_checkin(InodeIdV1 inode) {
    auto probe = start(context, prepare_checkin(manager, inode, generations.at(inode)));
    drain(context);
    return probe;
  }
  // Whether the checkin may go to the server.
  static asio::awaitable<bool> prepare(std::shared_ptr<DelegationManager> manager, InodeIdV1 inode,
                                       std::uint64_t generation) {
    co_return (co_await manager->prepare_for_server_checkin(inode, generation)).has_value();
  }
  std::shared_ptr<Probe<bool>> start_prepare(InodeIdV1 inode) {
    auto probe = start(context, prepare(manager, inode, generations.at(inode)));
    drain(context);
    return probe;
  }
  // Whether this checkout created the `Pending` delegation.
  static asio::awaitable<bool> create_pending(std::shared_ptr<DelegationManager> manager, InodeIdV1 inode,
                                              std::unordered_map<InodeIdV1, std::uint64_t>& generations) {
    const std::optional<std::uint64_t> created = co_await manager->create_pending_delegation(inode);
    if (created) generations[inode] = *created;
    co_return created.has_value();
  }
  std::shared_ptr<Probe<bool>> start_create_pending(InodeIdV1 inode) {
    auto probe = start(context, create_pending(manager, inode, generations));
    drain(context);
    return probe;
  }
  // What a checkout does when it meets a `Pending` or `CheckinInProgress` delegation: await the wait that
  // the snapshot registered. Ends with the state it then finds.
  std::shared_ptr<Probe<std::optional<DelegationState>>> start_checkout_wait(InodeIdV1 inode) {
    return start_waiting_on(manager->get_delegation_snapshot(inode), inode);
  }
  std::shared_ptr<Probe<std::optional<DelegationState>>> start_waiting_on(
      std::optional<DelegationSnapshot> snapshot, InodeIdV1 inode) {
    auto body = [](std::shared_ptr<DelegationManager> manager, std::optional<DelegationSnapshot> snapshot,
                   InodeIdV1 inode) -> asio::awaitable<std::optional<DelegationState>> {
      if (snapshot && snapshot->state_left)
        co_await sollan_common::async::wait(std::move(*snapshot->state_left));
      co_return manager->get_delegation_state(inode);
    };
    auto probe = start(context, body(manager, std::move(snapshot), inode));
    drain(context);
    return probe;
  }
  DelegationBlockGuard block() {
    auto result = manager->try_block_new_delegations({});
    EXPECT_TRUE(result && result->is_blocked());
    return std::get<DelegationBlockGuard>(std::move(*result).into_variant());
  }
  bool run_create_pending(InodeIdV1 inode) {
    auto probe = start_create_pending(inode);
    EXPECT_TRUE(probe->done) << "create_pending_delegation waits although nothing blocks it";
    return probe->value.value_or(false);
  }
  bool run_prepare(InodeIdV1 inode) {
    auto probe = start_prepare(inode);
    EXPECT_TRUE(probe->done) << "prepare_for_server_checkin waits although no guard is out";
    return probe->value.value_or(false);
  }
  // Takes `inode` into `wanted` by the moves a real client makes.
  void bring_to(InodeIdV1 inode, DelegationState wanted) {
    if (wanted == DelegationState::Pending) {
      ASSERT_TRUE(run_create_pending(inode));
      return;
    }
    manager->note_active_delegation_from_server(inode);
    if (wanted == DelegationState::Active) return;
    ASSERT_TRUE(start_checkin(inode));
    if (wanted == DelegationState::Removing) return;
    ASSERT_TRUE(run_prepare(inode));
  }

  // A check-in of every delegation that nothing holds up, taken as far as its request: every delegation is
  // `CheckinInProgress`, held by it. The test ends it as the server's answer would.
  std::optional<CheckinOfAll> send_checkin_of_all() {
    auto begun = start(context, manager->begin_checkin_of_all());
    drain(context);
    EXPECT_TRUE(begun->done && begun->value) << "another check-in of every delegation runs";
    if (!begun->done || !begun->value) return std::nullopt;
    std::optional<CheckinOfAll> checkin_of_all(std::move(*begun->value));
    CheckinOfAllFence fence = checkin_of_all->fence();
    EXPECT_FALSE(fence.checkout_in_flight);
    for (InodeIdV1 inode : fence.removing) {
      auto prepared = start(context, checkin_of_all->prepare(inode));
      drain(context);
      EXPECT_TRUE(prepared->done) << "a guard is out";
    }
    EXPECT_TRUE(checkin_of_all->try_send());
    return checkin_of_all;
  }
  // The same, and the server takes every delegation back.
  void return_every_delegation() {
    std::optional<CheckinOfAll> checkin_of_all = send_checkin_of_all();
    ASSERT_TRUE(checkin_of_all);
    std::move(*checkin_of_all).returned();
  }
};

// ---- States and their log lines ---------------------------------------------------------------------

enum class Op {
  CreatePending,
  SetActive,
  NotifyCheckout,
  ServerGrant,
  StartCheckin,
  Squash,
  PrepareCheckin,
  Delete,
  ForceRemove,
};

struct Step {
  Op op;
  bool expect = true;  // the answer of the operations that answer (a successful start_checkin is true)
};

// Runs one operation; the answer of those that answer (a successful start_checkin is true), else true.
bool apply(ManagerFixture& fixture, InodeIdV1 inode, Op op) {
  DelegationManager& manager = *fixture.manager;
  switch (op) {
    case Op::CreatePending:
      return fixture.run_create_pending(inode);
    case Op::SetActive:
      manager.set_delegation_active(inode);
      return true;
    case Op::NotifyCheckout:
      manager.notify_checkout_completed(inode);
      return true;
    case Op::ServerGrant:
      manager.note_active_delegation_from_server(inode);
      return true;
    case Op::StartCheckin: {
      const auto started = fixture.start_checkin(inode);
      if (!started) {
        EXPECT_NE(started.error().reason, CheckinStop::Reason::InCheckinOfAll) << "no check-in of all runs";
      }
      return started.has_value();
    }
    case Op::Squash:
      return manager.try_squash_checkin(inode);
    case Op::PrepareCheckin:
      return fixture.run_prepare(inode);
    case Op::Delete:
      return manager.try_delete_delegation(inode, fixture.generations.at(inode));
    case Op::ForceRemove:
      manager.force_remove_delegation(inode);
      return true;
  }
  return false;
}

TEST(DelegationManager, StateSequencesEndWhereTheyShouldWithExactLogLines) {
  using enum Op;
  using enum DelegationState;
  const std::string warn_delete_active =
      "try_delete_delegation: inode InodeId(0x2a) is Active, keeping delegation (server granted new "
      "delegation during checkin)";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::optional<DelegationState> final;
    std::vector<std::pair<Level, std::string>> lines;
  } cases[] = {
      {"checkout, then checkin",
       {{CreatePending}, {SetActive}, {NotifyCheckout}, {StartCheckin}, {PrepareCheckin}, {Delete}},
       std::nullopt,
       {}},
      {"failed checkout", {{CreatePending}, {Delete}}, std::nullopt, {}},
      {"a second checkout finds the pending entry", {{CreatePending}, {CreatePending, false}}, Pending, {}},
      {"server grant over a pending checkout", {{CreatePending}, {ServerGrant}, {SetActive}}, Active, {}},
      {"checkin squashed by a checkout",
       {{ServerGrant}, {StartCheckin}, {Squash}, {PrepareCheckin, false}},
       Active,
       {}},
      {"server grant while removing",
       {{ServerGrant}, {StartCheckin}, {ServerGrant}, {PrepareCheckin, false}},
       Active,
       {{Level::Warn,
         "Server granted delegation for inode InodeId(0x2a) while in Removing state, aborting checkin"}}},
      {"server grant while the check-in request is in flight",
       {{ServerGrant}, {StartCheckin}, {PrepareCheckin}, {ServerGrant}, {Delete, false}},
       Active,
       {{Level::Warn,
         "Server granted delegation for inode InodeId(0x2a) while in CheckinInProgress state, aborting "
         "checkin"},
        {Level::Warn, warn_delete_active}}},
      {"checkin without a delegation", {{StartCheckin, false}, {Squash, false}}, std::nullopt, {}},
      {"checkin of a pending delegation", {{CreatePending}, {StartCheckin, false}}, Pending, {}},
      {"second checkin while the first runs",
       {{ServerGrant}, {StartCheckin}, {StartCheckin, false}},
       Removing,
       {}},
      {"squash of an active delegation", {{ServerGrant}, {Squash, false}}, Active, {}},
      {"delete while removing",
       {{ServerGrant}, {StartCheckin}, {Delete, false}},
       Removing,
       {{Level::Error,
         "try_delete_delegation called for inode InodeId(0x2a) in Removing state - this is a bug"}}},
      {"delete of an active delegation",
       {{CreatePending}, {SetActive}, {Delete, false}},
       Active,
       {{Level::Warn, warn_delete_active}}},
      {"delete after force removal",
       {{CreatePending}, {ForceRemove}, {Delete, false}},
       std::nullopt,
       {{Level::Warn,
         "try_delete_delegation: delegation for inode InodeId(0x2a) was already force-removed"}}},
      {"checkout answered after force removal",
       {{CreatePending}, {ForceRemove}, {SetActive}, {NotifyCheckout}},
       std::nullopt,
       {{Level::Warn,
         "set_delegation_active: delegation for inode InodeId(0x2a) was force-removed during checkout"}}},
      {"force removal of a delegation being checked in",
       {{ServerGrant}, {StartCheckin}, {PrepareCheckin}, {ForceRemove}},
       std::nullopt,
       {}},
      // A server grant and a checkin both came while the checkout's request was in flight: the checkout's
      // answer leaves the checkin to go on instead of stopping.
      {"checkout answered while removing",
       {{CreatePending}, {ServerGrant}, {StartCheckin}, {SetActive}, {NotifyCheckout}},
       Removing,
       {{Level::Warn,
         "set_delegation_active: delegation for inode InodeId(0x2a) is Removing, leaving it unchanged"}}},
      {"checkout answered while the check-in request is in flight",
       {{CreatePending}, {ServerGrant}, {StartCheckin}, {PrepareCheckin}, {SetActive}},
       CheckinInProgress,
       {{Level::Warn,
         "set_delegation_active: delegation for inode InodeId(0x2a) is CheckinInProgress, leaving it "
         "unchanged"}}},
  };

  const InodeIdV1 inode = id(0x2a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    LogCapture log;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(apply(fixture, inode, step.op), step.expect);
    }
    EXPECT_EQ(fixture.manager->get_delegation_state(inode), c.final);
    EXPECT_EQ(manager_lines(log), c.lines);
  }
}

TEST(DelegationManager, ListsItsDelegationsWithTheirStates) {
  ManagerFixture fixture;
  EXPECT_TRUE(fixture.manager->snapshot_delegations().empty());

  fixture.bring_to(id(1), DelegationState::Pending);
  fixture.bring_to(id(2), DelegationState::Active);
  fixture.bring_to(id(3), DelegationState::Removing);
  fixture.bring_to(id(4), DelegationState::CheckinInProgress);
  EXPECT_THAT(fixture.manager->snapshot_delegations(),
              UnorderedElementsAre(std::pair(id(1), DelegationState::Pending),
                                   std::pair(id(2), DelegationState::Active),
                                   std::pair(id(3), DelegationState::Removing),
                                   std::pair(id(4), DelegationState::CheckinInProgress)));

  // The network delegate records the grant on the client's directory through the service layer's interface.
  const std::shared_ptr<service::DelegationNotes> notes = fixture.manager;
  notes->note_active_delegation_from_server(id(5));
  EXPECT_EQ(fixture.manager->get_delegation_state(id(5)), DelegationState::Active);
}

TEST(DelegationManager, StateNamesAndTheGuardsDebugForm) {
  const struct {
    DelegationState state;
    const char* name;
  } cases[] = {{DelegationState::Pending, "Pending"},
               {DelegationState::Active, "Active"},
               {DelegationState::Removing, "Removing"},
               {DelegationState::CheckinInProgress, "CheckinInProgress"}};
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(c.state), c.name);
    EXPECT_EQ(sollan_common::debug::debug(c.state), c.name);
  }

  ManagerFixture fixture;
  fixture.manager->note_active_delegation_from_server(id(0x5));
  auto guard = fixture.manager->try_get_delegation_guard(id(0x5));
  ASSERT_TRUE(guard);
  EXPECT_EQ(sollan_common::debug::debug(*guard), "DelegationGuard { inode_id: InodeId(0x5), .. }");
}

// ---- Guards -----------------------------------------------------------------------------------------

TEST(DelegationManager, ACheckinWaitsForEveryGuardAndMovedGuardsCountOnce) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  const InodeIdV1 dir = id(0x10);
  manager.note_active_delegation_from_server(dir);
  const InodeIdV1 path[] = {id(0x11), id(0x12)};
  manager.try_cache_delegation_path(path, dir);

  auto first = manager.try_get_delegation_guard(id(0x11));  // through the path cache
  auto second = manager.try_get_delegation_guard(dir);      // the delegated inode itself
  auto third = manager.try_get_delegation_guard(id(0x12));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->inode_id(), dir);
  EXPECT_EQ(third->inode_id(), dir);

  // Moving hands a guard on: the moved-from one returns nothing, and assigning over a guard returns the
  // one it held. Two guards count from here on.
  DelegationGuard moved(std::move(*third));
  third.reset();
  *second = std::move(moved);

  ASSERT_TRUE(fixture.start_checkin(dir));
  EXPECT_FALSE(manager.try_get_delegation_guard(dir)) << "no new guard once the checkin began";
  EXPECT_FALSE(manager.try_get_delegation_guard(id(0x11)));

  auto prepared = fixture.start_prepare(dir);
  EXPECT_FALSE(prepared->done);
  first.reset();
  drain(fixture.context);
  EXPECT_FALSE(prepared->done) << "one guard is still out";
  EXPECT_EQ(manager.get_delegation_state(dir), DelegationState::Removing);
  second.reset();
  drain(fixture.context);
  ASSERT_TRUE(prepared->done);
  EXPECT_EQ(prepared->value, true);
  EXPECT_EQ(manager.get_delegation_state(dir), DelegationState::CheckinInProgress);
}

// The items of one pending command are committed separately; the guards they share must stay out until the
// last of them is done, so that no checkin overtakes the command's later items.
TEST(DelegationManager, GuardsSharedBySeveralHoldersAreReturnedWhenTheLastHolderGoes) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  const InodeIdV1 dir = id(0x20);
  manager.note_active_delegation_from_server(dir);

  std::vector<DelegationGuard> guards;
  for (int i = 0; i < 3; ++i) guards.push_back(*manager.try_get_delegation_guard(dir));
  auto shared = std::make_shared<const std::vector<DelegationGuard>>(std::move(guards));
  auto metadata_item = shared;
  auto data_item = shared;
  shared.reset();

  ASSERT_TRUE(fixture.start_checkin(dir));
  auto prepared = fixture.start_prepare(dir);
  metadata_item.reset();
  drain(fixture.context);
  EXPECT_FALSE(prepared->done) << "the data item still holds the guards";
  data_item.reset();
  drain(fixture.context);
  EXPECT_EQ(prepared->value, true);
}

TEST(DelegationManager, AGuardOutlivingItsDelegationIsNotCountedAgainstALaterOne) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  const InodeIdV1 file = id(0x30);
  manager.note_active_delegation_from_server(file);
  auto stale = manager.try_get_delegation_guard(file);
  ASSERT_TRUE(stale);

  // Unlinked, then granted anew (a create reused nothing but the number, or the server granted it again).
  manager.force_remove_delegation(file);
  manager.note_active_delegation_from_server(file);
  auto current = manager.try_get_delegation_guard(file);
  ASSERT_TRUE(current);

  LogCapture log("debug");
  stale.reset();
  EXPECT_EQ(manager_lines(log),
            (std::vector<std::pair<Level, std::string>>{{Level::Warn,
                                                         "return_guard: delegation for inode InodeId(0x30) "
                                                         "was force-removed while guard was outstanding"}}));

  // The new delegation still counts its own guard: a checkin waits for it.
  ASSERT_TRUE(fixture.start_checkin(file));
  auto prepared = fixture.start_prepare(file);
  EXPECT_FALSE(prepared->done);
  current.reset();
  drain(fixture.context);
  EXPECT_EQ(prepared->value, true);
  EXPECT_EQ(manager_lines(log).size(), 1u);
}

// ---- The path cache ---------------------------------------------------------------------------------

TEST(DelegationManager, AGuardComesFromTheCachedAncestorElseFromTheInodesOwnDelegation) {
  enum class From { Ancestor, Own, Nothing };
  const struct {
    const char* name;
    std::optional<DelegationState> ancestor;  // none: the cached ancestor has no delegation
    std::optional<DelegationState> own;
    From expected;
    bool entry_kept;
  } cases[] = {
      {"active ancestor wins over the inode's own", DelegationState::Active, DelegationState::Active,
       From::Ancestor, true},
      {"active ancestor", DelegationState::Active, std::nullopt, From::Ancestor, true},
      // A stale entry must not hide the inode's own delegation.
      {"removing ancestor, own active", DelegationState::Removing, DelegationState::Active, From::Own, false},
      {"checked-in ancestor, own active", DelegationState::CheckinInProgress, DelegationState::Active,
       From::Own, false},
      {"pending ancestor, no own", DelegationState::Pending, std::nullopt, From::Nothing, false},
      {"removing ancestor, own removing", DelegationState::Removing, DelegationState::Removing, From::Nothing,
       false},
      {"ancestor without delegation, own active", std::nullopt, DelegationState::Active, From::Own, true},
      {"ancestor without delegation, no own", std::nullopt, std::nullopt, From::Nothing, true},
  };
  const InodeIdV1 ancestor = id(0x40);
  const InodeIdV1 inode = id(0x41);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    if (c.ancestor) fixture.bring_to(ancestor, *c.ancestor);
    if (c.own) fixture.bring_to(inode, *c.own);
    const InodeIdV1 path[] = {inode};
    manager.try_cache_delegation_path(path, ancestor);

    {
      auto guard = manager.try_get_delegation_guard(inode);
      switch (c.expected) {
        case From::Ancestor:
          EXPECT_TRUE(guard);
          if (guard) {
            EXPECT_EQ(guard->inode_id(), ancestor);
          }
          break;
        case From::Own:
          EXPECT_TRUE(guard);
          if (guard) {
            EXPECT_EQ(guard->inode_id(), inode);
          }
          break;
        case From::Nothing:
          EXPECT_FALSE(guard);
          break;
      }
    }

    // With the ancestor active again, a kept entry leads to it once more.
    manager.note_active_delegation_from_server(ancestor);
    auto again = manager.try_get_delegation_guard(inode);
    if (c.entry_kept) {
      EXPECT_TRUE(again);
      if (again) {
        EXPECT_EQ(again->inode_id(), ancestor);
      }
    } else if (c.own == DelegationState::Active) {
      EXPECT_TRUE(again);
      if (again) {
        EXPECT_EQ(again->inode_id(), inode);
      }
    } else {
      EXPECT_FALSE(again);
    }
  }
}

TEST(DelegationManager, AMoveForgetsTheCachedAncestorsItMayHaveChanged) {
  const struct {
    const char* name;
    InodeIdV1 moved;
    vfs::InodeType type;
    bool file_keeps_ancestor;
    bool other_keeps_ancestor;
  } cases[] = {
      {"a moved file forgets its own entry", id(0x51), vfs::InodeType::File, false, true},
      {"a moved symbolic link too", id(0x51), vfs::InodeType::Symlink, false, true},
      {"a moved directory forgets them all", id(0x53), vfs::InodeType::Directory, false, false},
      {"a move of an uncached inode changes nothing", id(0x99), vfs::InodeType::File, true, true},
  };
  const InodeIdV1 dir = id(0x50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    manager.note_active_delegation_from_server(dir);
    const InodeIdV1 file_path[] = {id(0x51), id(0x53)};
    const InodeIdV1 other_path[] = {id(0x52)};
    manager.try_cache_delegation_path(file_path, dir);
    manager.try_cache_delegation_path(other_path, dir);

    manager.note_inode_moved(c.moved, c.type);
    EXPECT_EQ(manager.try_get_delegation_guard(id(0x51)).has_value(), c.file_keeps_ancestor);
    EXPECT_EQ(manager.try_get_delegation_guard(id(0x52)).has_value(), c.other_keeps_ancestor);
  }
}

TEST(DelegationManager, ForceRemovalForgetsOnlyTheInodesOwnPathEntry) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  manager.note_active_delegation_from_server(id(0x60));
  manager.note_active_delegation_from_server(id(0x61));
  const InodeIdV1 path[] = {id(0x61), id(0x62)};
  manager.try_cache_delegation_path(path, id(0x60));

  manager.force_remove_delegation(id(0x61));
  EXPECT_EQ(manager.get_delegation_state(id(0x61)), std::nullopt);
  EXPECT_FALSE(manager.try_get_delegation_guard(id(0x61)));
  auto guard = manager.try_get_delegation_guard(id(0x62));
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->inode_id(), id(0x60));
}

// ---- Blocking new delegations -----------------------------------------------------------------------

TEST(DelegationManager, BlockingNewDelegationsOnAPath) {
  enum class Answer { Delegated, Blocked, TryAgain };
  using enum DelegationState;
  const struct {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::optional<DelegationState>>> path;
    Answer expected;
    std::uint64_t delegated = 0;
  } cases[] = {
      {"empty path", {}, Answer::Blocked},
      {"no delegation on the path", {{0x71, std::nullopt}, {0x72, std::nullopt}}, Answer::Blocked},
      {"only delegations on their way out", {{0x71, Removing}, {0x72, CheckinInProgress}}, Answer::Blocked},
      {"an active ancestor", {{0x71, std::nullopt}, {0x72, Active}}, Answer::Delegated, 0x72},
      {"an active one beside a leaving one", {{0x71, Removing}, {0x72, Active}}, Answer::Delegated, 0x72},
      {"a pending checkout", {{0x71, Pending}}, Answer::TryAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    std::unordered_set<InodeIdV1> path;
    for (const auto& [inode, state] : c.path) {
      path.insert(id(inode));
      if (state) fixture.bring_to(id(inode), *state);
    }
    std::shared_ptr<Probe<bool>> created;
    {
      auto result = manager.try_block_new_delegations(path);
      switch (c.expected) {
        case Answer::Delegated: {
          EXPECT_TRUE(result && result->is_delegated());
          if (!result || !result->is_delegated()) break;
          auto guard = std::move(*result).get_guard();
          EXPECT_TRUE(guard);
          if (guard) {
            EXPECT_EQ(guard->inode_id(), id(c.delegated));
          }
          break;
        }
        case Answer::Blocked:
          EXPECT_TRUE(result);
          if (result) {
            EXPECT_TRUE(result->is_blocked());
          }
          break;
        case Answer::TryAgain:
          EXPECT_FALSE(result);
          if (!result) {
            EXPECT_EQ(result.error(), FileError(FileError::Kind::ReadInconsistencyTryAgain));
          }
          break;
      }
      // Only a block keeps a checkout from creating its delegation.
      created = fixture.start_create_pending(id(0x7f));
      EXPECT_EQ(created->done, c.expected != Answer::Blocked);
    }
    drain(fixture.context);
    EXPECT_EQ(created->value, true);
  }
}

TEST(DelegationManager, ACheckoutWaitsUntilTheLastBlockIsReleased) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  LogCapture log;
  std::optional<DelegationBlockGuard> first(fixture.block());
  std::optional<DelegationBlockGuard> second(fixture.block());

  auto created = fixture.start_create_pending(id(0x7));
  EXPECT_FALSE(created->done);
  first.reset();
  drain(fixture.context);
  EXPECT_FALSE(created->done) << "one block is still held";

  // The last block goes, but a new one comes before the waiter runs: it waits again.
  second.reset();
  std::optional<DelegationBlockGuard> third(fixture.block());
  drain(fixture.context);
  EXPECT_FALSE(created->done);
  third.reset();
  drain(fixture.context);
  EXPECT_EQ(created->value, true);
  EXPECT_EQ(manager.get_delegation_state(id(0x7)), DelegationState::Pending);
  EXPECT_EQ(manager_lines(log),
            (std::vector<std::pair<Level, std::string>>{
                {Level::Trace, "Waiting to create pending delegation for inode InodeId(0x7): iteration 0"},
                {Level::Trace, "Waiting to create pending delegation for inode InodeId(0x7): iteration 1"},
            }));
}

TEST(DelegationManager, BlockGuardsMoveLikeDelegationGuards) {
  ManagerFixture fixture;
  std::optional<DelegationBlockGuard> block;
  {
    auto result = fixture.manager->try_block_new_delegations({});
    ASSERT_TRUE(result && result->is_blocked());
    block.emplace(std::get<DelegationBlockGuard>(std::move(*result).into_variant()));
  }  // the moved-from block left in the result releases nothing

  auto created = fixture.start_create_pending(id(0x8));
  EXPECT_FALSE(created->done);
  DelegationBlockGuard other = fixture.block();
  other = std::move(*block);  // releases the block it held; one remains
  block.reset();
  drain(fixture.context);
  EXPECT_FALSE(created->done);
  { DelegationBlockGuard last(std::move(other)); }
  drain(fixture.context);
  EXPECT_EQ(created->value, true);
}

TEST(DelegationManager, GetGuardAnswersEachCheckResult) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  manager.note_active_delegation_from_server(id(0x9));

  auto delegated = std::move(*manager.try_block_new_delegations({id(0x9)})).get_guard();
  ASSERT_TRUE(delegated);
  EXPECT_EQ(delegated->inode_id(), id(0x9));

  // A block is released when get_guard turns it into its error.
  auto blocked = std::move(*manager.try_block_new_delegations({})).get_guard();
  EXPECT_EQ(blocked.error(), FileError::server_error("Unexpected blocked delegations"));
  EXPECT_TRUE(fixture.run_create_pending(id(0xa)));

  EXPECT_EQ(DelegationCheckResult(NoDelegation{}).get_guard().error(), FileError(FileError::Kind::ReadOnly));
}

// ---- Waits between checkouts and checkins -----------------------------------------------------------

TEST(DelegationManager, EveryWayOutOfAStateWakesThoseWhoWaitOnIt) {
  enum class Event {
    CheckoutCompleted,
    Delete,
    ServerGrant,
    Squash,
    ForceRemove,
    ReturnedWithAll,
    LastGuardReturned
  };
  enum class Waiter { Checkout, Checkin };
  using enum DelegationState;
  const struct {
    const char* name;
    DelegationState from;
    Waiter waiter;
    Event event;
    std::optional<DelegationState> seen;  // what a waiting checkout finds when woken
    bool checkin_proceeds = false;        // what a waiting prepare_for_server_checkin answers
  } cases[] = {
      {"checkout answered", Pending, Waiter::Checkout, Event::CheckoutCompleted, Pending},
      {"checkout failed", Pending, Waiter::Checkout, Event::Delete, std::nullopt},
      {"pending entry force-removed", Pending, Waiter::Checkout, Event::ForceRemove, std::nullopt},
      {"check-in request succeeded", CheckinInProgress, Waiter::Checkout, Event::Delete, std::nullopt},
      {"granted during the check-in request", CheckinInProgress, Waiter::Checkout, Event::ServerGrant,
       Active},
      {"checked-in entry force-removed", CheckinInProgress, Waiter::Checkout, Event::ForceRemove,
       std::nullopt},
      {"checked-in entry returned with every delegation", CheckinInProgress, Waiter::Checkout,
       Event::ReturnedWithAll, std::nullopt},
      {"last guard returned", Removing, Waiter::Checkin, Event::LastGuardReturned, std::nullopt, true},
      {"checkin squashed", Removing, Waiter::Checkin, Event::Squash},
      {"granted while removing", Removing, Waiter::Checkin, Event::ServerGrant},
      {"removing entry force-removed", Removing, Waiter::Checkin, Event::ForceRemove},
  };
  const InodeIdV1 inode = id(0xb0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    std::optional<DelegationGuard> guard;
    if (c.from == Removing) {
      manager.note_active_delegation_from_server(inode);
      guard = manager.try_get_delegation_guard(inode);
      const bool started = fixture.start_checkin(inode).has_value();
      EXPECT_TRUE(started);
      if (!started) continue;
    } else {
      fixture.bring_to(inode, c.from);
    }
    std::shared_ptr<Probe<std::optional<DelegationState>>> checkout;
    std::shared_ptr<Probe<bool>> checkin;
    if (c.waiter == Waiter::Checkout) {
      checkout = fixture.start_checkout_wait(inode);
      EXPECT_FALSE(checkout->done);
    } else {
      checkin = fixture.start_prepare(inode);
      EXPECT_FALSE(checkin->done);
    }

    switch (c.event) {
      case Event::CheckoutCompleted:
        manager.notify_checkout_completed(inode);
        break;
      case Event::Delete:
        EXPECT_TRUE(manager.try_delete_delegation(inode, fixture.generations.at(inode)));
        break;
      case Event::ServerGrant:
        manager.note_active_delegation_from_server(inode);
        break;
      case Event::Squash:
        EXPECT_TRUE(manager.try_squash_checkin(inode));
        break;
      case Event::ForceRemove:
        manager.force_remove_delegation(inode);
        break;
      case Event::ReturnedWithAll:
        fixture.return_every_delegation();
        break;
      case Event::LastGuardReturned:
        guard.reset();
        break;
    }
    drain(fixture.context);
    if (checkout) {
      EXPECT_TRUE(checkout->done && checkout->value);
      if (checkout->done && checkout->value) {
        EXPECT_EQ(*checkout->value, c.seen);
      }
    } else {
      EXPECT_TRUE(checkin->done);
      EXPECT_EQ(checkin->value, c.checkin_proceeds);
    }
  }
}

// A checkout waits on the delegation it saw. If that one is replaced by a new delegation of the same inode
// in the same state before the checkout listens, or is checked in without its own checkout ever announcing
// its end, the checkout must still be woken.
TEST(DelegationManager, AWaitingCheckoutIsWokenWhenItsDelegationIsReplaced) {
  using enum Op;
  const struct {
    const char* name;
    DelegationState seen;
    std::vector<Op> meanwhile;
    std::optional<DelegationState> found;
  } cases[] = {
      {"checked in, checked out and checked in again before the checkout listens",
       DelegationState::CheckinInProgress,
       {Delete, ServerGrant, StartCheckin, PrepareCheckin},
       DelegationState::CheckinInProgress},
      {"granted, then checked in before the checkout in flight ended",
       DelegationState::Pending,
       {ServerGrant, StartCheckin, PrepareCheckin, Delete, CreatePending},
       DelegationState::Pending},
  };
  const InodeIdV1 inode = id(0xc0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture fixture;
    fixture.bring_to(inode, c.seen);
    auto snapshot = fixture.manager->get_delegation_snapshot(inode);
    EXPECT_TRUE(snapshot && snapshot->state == c.seen && snapshot->state_left);
    if (!snapshot || snapshot->state != c.seen || !snapshot->state_left) continue;
    for (Op op : c.meanwhile) EXPECT_TRUE(apply(fixture, inode, op));
    auto checkout = fixture.start_waiting_on(std::move(snapshot), inode);
    EXPECT_TRUE(checkout->done && checkout->value);
    if (checkout->done && checkout->value) {
      EXPECT_EQ(*checkout->value, c.found);
    }
  }
}

// A checkin's request succeeds after its delegation went (returned with every delegation, or force-removed)
// and the inode has a newer one: a checkout's or a second checkin's request is in flight for it. The first
// checkin removes nothing, and the newer delegation ends as its own request says.
TEST(DelegationManager, ACheckinThatSucceededRemovesOnlyTheDelegationItBeganOn) {
  enum class Went { ReturnedWithAll, ForceRemoved };
  using enum DelegationState;
  const struct {
    const char* name;
    Went went;
    DelegationState newer;
  } cases[] = {
      {"returned with every delegation, then checked out", Went::ReturnedWithAll, Pending},
      {"returned with every delegation, then granted and checked in", Went::ReturnedWithAll,
       CheckinInProgress},
      {"force-removed, then checked out", Went::ForceRemoved, Pending},
      {"force-removed, then granted and checked in", Went::ForceRemoved, CheckinInProgress},
  };
  const InodeIdV1 inode = id(0xf0);
  const auto check_row = [&](const auto& c) {
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    fixture.bring_to(inode, CheckinInProgress);
    const std::uint64_t first = fixture.generations.at(inode);
    if (c.went == Went::ReturnedWithAll) {
      fixture.return_every_delegation();
    } else {
      manager.force_remove_delegation(inode);
    }
    fixture.bring_to(inode, c.newer);
    const std::uint64_t newer = fixture.generations.at(inode);
    ASSERT_NE(newer, first);
    auto waiting = fixture.start_checkout_wait(inode);
    ASSERT_FALSE(waiting->done);

    LogCapture log;
    EXPECT_FALSE(manager.try_delete_delegation(inode, first));
    EXPECT_EQ(manager_lines(log),
              (std::vector<std::pair<Level, std::string>>{
                  {Level::Warn,
                   "try_delete_delegation: delegation for inode InodeId(0xf0) was already force-removed"}}));
    EXPECT_THAT(manager.snapshot_delegations(), UnorderedElementsAre(std::pair(inode, c.newer)));
    drain(fixture.context);
    EXPECT_FALSE(waiting->done) << "the newer delegation's request is still in flight";

    if (c.newer == Pending) {
      manager.set_delegation_active(inode);
      manager.notify_checkout_completed(inode);
      drain(fixture.context);
      ASSERT_TRUE(waiting->done && waiting->value);
      EXPECT_EQ(*waiting->value, Active);
      EXPECT_TRUE(manager.try_get_delegation_guard(inode)) << "changes under it are made";
    } else {
      EXPECT_TRUE(manager.try_delete_delegation(inode, newer));
      drain(fixture.context);
      ASSERT_TRUE(waiting->done && waiting->value);
      EXPECT_EQ(*waiting->value, std::nullopt);
    }
    EXPECT_EQ(manager_lines(log).size(), 1u);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_row(c);
  }
}

// A checkin begins, and its delegation goes while it syncs (returned with every delegation, or
// force-removed); the inode is granted again, and a second checkin of the new delegation begins before the
// first looks again. The first looks only at the delegation it began on: it sends nothing and leaves the new
// one alone, and the second checkin sends it.
TEST(DelegationManager, ACheckinLooksAgainOnlyAtTheDelegationItBeganOn) {
  using Reason = CheckinStop::Reason;
  const struct {
    const char* name;
    bool returned_with_all;  // else force-removed
    Reason first_stops;
  } cases[] = {
      {"returned with every delegation", true, Reason::ReturnedWithAll},
      {"force-removed", false, Reason::NoDelegation},
  };
  const InodeIdV1 inode = id(0xf8);
  const auto check_row = [&](const auto& c) {
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    manager.note_active_delegation_from_server(inode);
    ASSERT_TRUE(fixture.start_checkin(inode));
    const std::uint64_t first = fixture.generations.at(inode);
    if (c.returned_with_all) {
      fixture.return_every_delegation();
    } else {
      manager.force_remove_delegation(inode);
    }
    manager.note_active_delegation_from_server(inode);
    ASSERT_TRUE(fixture.start_checkin(inode));

    auto first_looks = start(fixture.context, ManagerFixture::prepare_checkin(fixture.manager, inode, first));
    drain(fixture.context);
    ASSERT_TRUE(first_looks->done && first_looks->value);
    EXPECT_FALSE(*first_looks->value) << "the first checkin would send the second's delegation";
    if (!*first_looks->value) {
      EXPECT_EQ(first_looks->value->error().reason, c.first_stops);
    }
    EXPECT_EQ(manager.get_delegation_state(inode), DelegationState::Removing);

    auto second_looks = fixture.start_prepare_checkin(inode);
    ASSERT_TRUE(second_looks->done && second_looks->value);
    EXPECT_TRUE(*second_looks->value) << "the second checkin would resolve with nothing sent";
    EXPECT_EQ(manager.get_delegation_state(inode), DelegationState::CheckinInProgress);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_row(c);
  }
}

// ---- Check-in of every delegation ------------------------------------------------------------------

TEST(DelegationManager, ACheckinOfEveryDelegationThatTheServerAnsweredLeavesNothingToGuardOrList) {
  ManagerFixture fixture;
  auto& manager = *fixture.manager;
  fixture.bring_to(id(2), DelegationState::Active);
  fixture.bring_to(id(3), DelegationState::CheckinInProgress);
  const InodeIdV1 path[] = {id(0x21)};
  manager.try_cache_delegation_path(path, id(2));

  fixture.return_every_delegation();
  EXPECT_TRUE(manager.snapshot_delegations().empty());
  EXPECT_FALSE(manager.try_get_delegation_guard(id(2)));
  EXPECT_FALSE(manager.try_get_delegation_guard(id(0x21)));
  EXPECT_EQ(manager.start_checkin(id(2)).error().reason, CheckinStop::Reason::NoDelegation);

  // The cached paths went with them: a delegation granted again is found by a fresh walk only.
  manager.note_active_delegation_from_server(id(2));
  EXPECT_FALSE(manager.try_get_delegation_guard(id(0x21)));
  ASSERT_TRUE(fixture.start_checkin(id(2)));
  EXPECT_TRUE(fixture.run_prepare(id(2)));
}

// A checkin of one made the delegation `Removing` and syncs; a check-in of every delegation takes it to the
// server meanwhile. When the check-in of everything ends, the checkin looks again: it goes on to the server
// itself unless the delegation went back, or a checkout or a grant made it this client's anew.
TEST(DelegationManager, ACheckinOfOneGoesOnWithTheDelegationThatACheckinOfEverythingKept) {
  enum class Meanwhile { Nothing, CheckoutWaits, ServerGrant };
  using enum DelegationState;
  using Reason = CheckinStop::Reason;
  const struct {
    const char* name;
    bool returned;  // whether the server took every delegation back
    Meanwhile meanwhile;
    std::optional<Reason> stop;  // none: the checkin goes to the server
    std::optional<DelegationState> after;
  } cases[] = {
      {"refused", false, Meanwhile::Nothing, std::nullopt, CheckinInProgress},
      {"returned", true, Meanwhile::Nothing, Reason::ReturnedWithAll, std::nullopt},
      // The checkout is woken by the end, finds the checkin waiting for it, and squashes it, as a checkout
      // does.
      {"refused, with a checkout waiting", false, Meanwhile::CheckoutWaits, Reason::Squashed, Active},
      // A grant gives a checkin up as it would without the check-in of everything.
      {"refused, after a grant", false, Meanwhile::ServerGrant, Reason::Squashed, Active},
  };
  const InodeIdV1 inode = id(0xd0);
  const auto check_row = [&](const auto& c) {
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    manager.note_active_delegation_from_server(inode);
    ASSERT_TRUE(fixture.start_checkin(inode));

    std::optional<CheckinOfAll> checkin_of_all = fixture.send_checkin_of_all();
    ASSERT_TRUE(checkin_of_all);
    EXPECT_EQ(manager.get_delegation_state(inode), CheckinInProgress);
    std::shared_ptr<Probe<std::optional<DelegationState>>> checkout;
    if (c.meanwhile == Meanwhile::CheckoutWaits) checkout = fixture.start_checkout_wait(inode);
    if (c.meanwhile == Meanwhile::ServerGrant) manager.note_active_delegation_from_server(inode);
    if (c.returned) {
      std::move(*checkin_of_all).returned();
    } else {
      checkin_of_all.reset();
    }
    if (checkout) {
      drain(fixture.context);
      ASSERT_TRUE(checkout->done && checkout->value);
      EXPECT_EQ(*checkout->value, Removing);
      EXPECT_TRUE(manager.try_squash_checkin(inode));
    }

    auto prepared = fixture.start_prepare_checkin(inode);
    ASSERT_TRUE(prepared->done && prepared->value);
    if (c.stop) {
      ASSERT_FALSE(*prepared->value);
      EXPECT_EQ(prepared->value->error().reason, *c.stop);
    } else {
      EXPECT_TRUE(*prepared->value);
    }
    EXPECT_EQ(manager.get_delegation_state(inode), c.after);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_row(c);
  }
}

// A checkin of one that made the delegation `Removing` returns before it looks at it again (its sync failed,
// or its coroutine was dropped); a check-in of every delegation then takes the delegation over and is
// refused. Nothing waits for the delegation any more: it is given back `Active`, usable. Only a later
// checkin of the same delegation, still under way, has it back `Removing` to go on with.
TEST(DelegationManager, ACheckinThatLeftEarlyLeavesNothingWaitingOnItsDelegation) {
  using enum DelegationState;
  const struct {
    const char* name;
    // A checkout squashed the first checkin, and a second one began, before the first returned.
    bool second_checkin;
    DelegationState after;  // once the check-in of everything was refused
  } cases[] = {
      {"the checkin returned alone", false, Active},
      {"a second checkin is under way", true, Removing},
  };
  const InodeIdV1 inode = id(0xe8);
  const auto check_row = [&](const auto& c) {
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    manager.note_active_delegation_from_server(inode);
    auto first = manager.start_checkin(inode);
    ASSERT_TRUE(first);
    if (c.second_checkin) {
      ASSERT_TRUE(manager.try_squash_checkin(inode));
      ASSERT_TRUE(fixture.start_checkin(inode));
    }
    { const CheckinOfOne leaving = std::move(*first); }
    ASSERT_EQ(manager.get_delegation_state(inode), Removing);

    std::optional<CheckinOfAll> checkin_of_all = fixture.send_checkin_of_all();
    ASSERT_TRUE(checkin_of_all);
    checkin_of_all.reset();
    EXPECT_EQ(manager.get_delegation_state(inode), c.after);

    if (c.second_checkin) {
      EXPECT_FALSE(manager.try_get_delegation_guard(inode)) << "the second checkin goes on";
      EXPECT_TRUE(fixture.run_prepare(inode));
    } else {
      EXPECT_TRUE(manager.try_get_delegation_guard(inode));
      ASSERT_TRUE(fixture.start_checkin(inode)) << "a new checkin begins";
      EXPECT_TRUE(fixture.run_prepare(inode));
    }
    EXPECT_EQ(manager.get_delegation_state(inode), CheckinInProgress);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_row(c);
  }
}

// A checkin of one whose own request fails while the request of a check-in of every delegation is in
// flight: the delegation stays with that check-in, and the checkin waits for its end; when that check-in
// has returned it already, the checkin is done. A delegation force-removed before a check-in of everything
// was not returned by it: the checkin fails, as it does without that check-in.
TEST(DelegationManager, ACheckinWhoseRequestFailsWaitsForACheckinOfEverythingInFlight) {
  enum class Run { None, InFlightThenKept, InFlightThenReturned, ReturnedBefore };
  using enum DelegationState;
  using Reason = CheckinStop::Reason;
  const struct {
    const char* name;
    Run checkin_of_all;
    std::optional<Reason> answer;  // of abandon_server_checkin; none or `NoDelegation`: the checkin fails
    std::optional<DelegationState> after;
    bool held = false;  // after the check-in of everything, by the delegation the checkin began on
    // While the checkin's request is in flight, before any check-in of everything.
    bool force_removed = false;
  } cases[] = {
      {"no check-in of everything", Run::None, std::nullopt, Active, true},
      {"kept by the check-in of everything", Run::InFlightThenKept, Reason::InCheckinOfAll, Active, true},
      {"returned by the check-in of everything", Run::InFlightThenReturned, Reason::InCheckinOfAll,
       std::nullopt},
      {"returned before the failure came back", Run::ReturnedBefore, Reason::ReturnedWithAll, std::nullopt},
      {"force-removed", Run::None, Reason::NoDelegation, std::nullopt, false, true},
      {"force-removed, and then every delegation returned", Run::ReturnedBefore, Reason::NoDelegation,
       std::nullopt, false, true},
  };
  const InodeIdV1 inode = id(0xe0);
  const auto check_row = [&](const auto& c) {
    ManagerFixture fixture;
    auto& manager = *fixture.manager;
    fixture.bring_to(inode, CheckinInProgress);
    const std::uint64_t generation = fixture.generations.at(inode);
    if (c.force_removed) manager.force_remove_delegation(inode);
    std::optional<CheckinOfAll> checkin_of_all =
        c.checkin_of_all == Run::None ? std::nullopt : fixture.send_checkin_of_all();
    ASSERT_EQ(checkin_of_all.has_value(), c.checkin_of_all != Run::None);
    if (c.checkin_of_all == Run::ReturnedBefore) std::move(*checkin_of_all).returned();

    std::optional<CheckinStop> answer = manager.abandon_server_checkin(inode, generation);
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (answer) {
      ASSERT_EQ(answer->reason, *c.answer);
    }
    std::shared_ptr<Probe<bool>> ended;
    if (answer && answer->reason == Reason::InCheckinOfAll) {
      EXPECT_EQ(manager.get_delegation_state(inode), CheckinInProgress) << "held with the rest";
      auto wait = [](sollan_common::async::Notified notified) -> asio::awaitable<bool> {
        co_await sollan_common::async::wait(std::move(notified));
        co_return true;
      };
      ended = start(fixture.context, wait(std::move(*answer->checkin_of_all_ended)));
      drain(fixture.context);
      EXPECT_FALSE(ended->done);
      if (c.checkin_of_all == Run::InFlightThenReturned) {
        std::move(*checkin_of_all).returned();
      } else {
        checkin_of_all.reset();
      }
      drain(fixture.context);
      EXPECT_TRUE(ended->done);
    }
    EXPECT_EQ(manager.get_delegation_state(inode), c.after);
    EXPECT_EQ(manager.holds(inode, generation), c.held);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_row(c);
  }
}

}  // namespace
}  // namespace ostrel_client::delegation
