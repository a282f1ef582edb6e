#include "sollan_common/network/congestion.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "sollan_common/debug.h"

namespace sollan_common::network {
namespace {

// A queued request: receives permit numbers, or refuses them once its receiver is gone.
struct FakeWaiter {
  std::shared_ptr<std::optional<int>> received = std::make_shared<std::optional<int>>();
  bool receiver_alive = true;

  std::expected<void, int> send(int permit) {
    if (!receiver_alive) return std::unexpected(permit);
    *received = permit;
    return {};
  }
};
static_assert(PermitWaiter<FakeWaiter, int>);

using State = DynamicCongestionWindowState<FakeWaiter>;

// A window at `current` with nothing in flight, reached the way requests reach it: by successes.
State window_at(std::uint32_t min, std::uint32_t max, std::uint32_t current) {
  State state(min, max);
  while (state.current_window() < current) {
    EXPECT_TRUE(state.try_admit());
    state.note_outcome(true);
  }
  return state;
}

// Hands out numbered permits and counts the ones refused.
struct HandOut {
  int next = 0;
  std::vector<int> refused;
  void operator()(State& state) {
    state.hand_out([&] { return next++; }, [&](int permit) { refused.push_back(permit); });
  }
};

TEST(CongestionWindow, BoundsAreChecked) {
  const struct {
    std::uint32_t min, max;
    std::string error;
  } cases[] = {
      {0, 0, "min_window must be greater than 0"},
      {1, 0, "max_window must be greater than 0"},
      {5, 4, "min_window must be less than or equal to max_window"},
      {1, 64, ""},
      {4, 4, ""},
  };
  for (const auto& c : cases) {
    const auto checked = check_window_bounds(c.min, c.max);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.min << ", " << c.max;
  }
  EXPECT_EQ(window_debug_form("sfp_0", 1, 64), "DynamicAsyncCongestionWindow[sfp_0, (1, 64)]");
}

TEST(CongestionWindow, GrowsByOneAndHalvesWithinItsBounds) {
  const struct {
    std::uint32_t min, max, current;
    bool success;
    std::uint32_t expected;
  } cases[] = {
      {1, 64, 1, true, 2},    {1, 64, 63, true, 64},  {1, 64, 64, true, 64},
      {1, 64, 64, false, 32}, {1, 64, 33, false, 16}, {1, 64, 3, false, 1},
      {1, 64, 1, false, 1},   {4, 64, 5, false, 4},   {4, 64, 4, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("({}, {}) at {}, {}", c.min, c.max, c.current, c.success ? "success" : "failure"));
    State state = window_at(c.min, c.max, c.current);
    const bool admitted = state.try_admit();
    EXPECT_TRUE(admitted);
    if (!admitted) continue;
    state.note_outcome(c.success);
    EXPECT_EQ(state.current_window(), c.expected);
    EXPECT_EQ(state.requests_in_flight(), 0u);
  }
}

TEST(CongestionWindow, AdmitsUpToTheWindowAndQueuesTheRest) {
  State state(1, 64);
  EXPECT_TRUE(state.try_admit());
  EXPECT_FALSE(state.try_admit());
  FakeWaiter second;
  state.enqueue(second);
  EXPECT_EQ(debug::debug(state),
            "DynamicCongestionWindowState[current_window=1, requests_in_flight=1, waiter_chans=1]");
  HandOut hand_out;
  state.note_outcome(true);
  hand_out(state);
  EXPECT_EQ(*second.received, 0);
  EXPECT_EQ(state.requests_in_flight(), 1u);
  EXPECT_EQ(state.waiter_count(), 0u);
  // A request that asks while a slot is free takes it at once.
  EXPECT_TRUE(state.try_admit());
}

TEST(CongestionWindow, HandsOutOnlyTheRoomThatReportsFree) {
  // A success with three waiters and a full window frees one slot and adds one: two permits.
  State state = window_at(1, 64, 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(state.try_admit());
  std::vector<FakeWaiter> waiters(3);
  for (auto& waiter : waiters) state.enqueue(waiter);
  HandOut hand_out;
  state.note_outcome(true);
  hand_out(state);
  EXPECT_EQ(*waiters[0].received, 0);
  EXPECT_EQ(*waiters[1].received, 1);
  EXPECT_FALSE(waiters[2].received->has_value());
  EXPECT_EQ(state.requests_in_flight(), 5u);

  // A failure halves the window to 2 below the 4 still in flight: nobody is served until two complete.
  state.note_outcome(false);
  hand_out(state);
  EXPECT_EQ(state.current_window(), 2u);
  EXPECT_EQ(state.requests_in_flight(), 4u);
  state.note_outcome(true);  // window 3, 3 in flight
  hand_out(state);
  EXPECT_FALSE(waiters[2].received->has_value());
  state.note_outcome(true);  // window 4, 2 in flight
  hand_out(state);
  EXPECT_EQ(*waiters[2].received, 2);
  EXPECT_EQ(state.requests_in_flight(), 3u);
}

TEST(CongestionWindow, AWaiterWhoseReceiverIsGoneUsesUpNoTurn) {
  // Window 1, one request in flight, a gone waiter queued ahead of a live one. The failure leaves room for
  // one: it must reach the live waiter, or the live one would wait with nothing in flight, for ever.
  State state(1, 64);
  ASSERT_TRUE(state.try_admit());
  FakeWaiter gone;
  gone.receiver_alive = false;
  FakeWaiter live;
  state.enqueue(gone);
  state.enqueue(live);
  HandOut hand_out;
  state.note_outcome(false);
  hand_out(state);
  EXPECT_EQ(hand_out.refused, std::vector<int>{0});
  EXPECT_EQ(*live.received, 1);
  EXPECT_EQ(state.requests_in_flight(), 1u);
  EXPECT_EQ(state.current_window(), 1u);
  EXPECT_EQ(state.waiter_count(), 0u);
}

}  // namespace
}  // namespace sollan_common::network
