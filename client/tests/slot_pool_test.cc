/*
 * Tests the slot pool in two layers. SlotPoolState and FreeSlots are driven by hand, with Steps
 * recording the serve and fail callbacks that a release or resize invokes. SlotPool is driven
 * through coroutines started on an io_context with start() and run with drain(). Numbers go out
 * lowest first, and waiters are served strictly in queue order. Only the first resize of a pool is
 * applied; a later one to another count is Ignored. Free numbers are kept as joined ranges, so a
 * pool clamped to MAX_SLOTS costs one range per gap rather than one entry per number.
 */
#include "ostrel_client/service/network/slot_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_test_support/async_probe.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::service::network {
namespace {

using ostrel_test_support::drain;
using ostrel_test_support::start;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- The bookkeeping, step by step ------------------------------------------------------------------

struct Want {
  // min and max bound how many numbers this waiter accepts, exposed through the two accessors
  // below.
  std::size_t min;
  std::size_t max;
  std::size_t min_count() const { return min; }
  std::size_t max_count() const { return max; }
};
using WantRef = std::shared_ptr<Want>;
using Numbers = std::vector<std::uint32_t>;

// Records which waiters each step served (with their numbers) or failed.
struct Steps {
  // Each entry pairs the waiter's position in queued with the numbers it was given, in the order
  // serve() was called.
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> served;
  // Positions in queued of the waiters that were failed, in the order fail() was called.
  std::vector<std::size_t> failed;
  // Keeps every waiter alive in enqueue order, so index() can map a callback's WantRef back to its
  // position.
  std::vector<WantRef> queued;

  // Creates a waiter wanting between min and max numbers and enqueues it; the returned handle is
  // also the last entry of queued.
  WantRef queue(SlotPoolState<WantRef>& state, std::size_t min, std::size_t max) {
    queued.push_back(std::make_shared<Want>(Want{min, max}));
    state.enqueue(queued.back());
    return queued.back();
  }
  // Linear search by pointer identity; a waiter not created by queue() yields queued.size().
  std::size_t index(const WantRef& want) const {
    return static_cast<std::size_t>(std::find(queued.begin(), queued.end(), want) - queued.begin());
  }
  // The callbacks capture this, so a Steps must outlive every call that is handed them.
  auto serve() {
    return
        [this](WantRef want, std::vector<std::uint32_t> slots) { served.emplace_back(index(want), slots); };
  }
  auto fail() {
    return [this](WantRef want) { failed.push_back(index(want)); };
  }
};

std::vector<std::uint32_t> free_of(const SlotPoolState<WantRef>& state) {
  return state.free_slots();
}

// Four slots: 0 goes out first, then 1 and 2 for a request of one to two. Giving back 1 leaves 1
// and 3 free, which a request of two to ten takes whole. With nothing left, a request for one
// fails and take_slots(3) returns nothing.
TEST(SlotPoolState, HandsOutTheLowestFreeNumbersUpToTheMaximum) {
  SlotPoolState<WantRef> state(4);
  EXPECT_THAT(*state.try_acquire(1, 1), ElementsAre(0u));
  EXPECT_THAT(*state.try_acquire(1, 2), ElementsAre(1u, 2u));
  Steps steps;
  state.release(Numbers{1}, steps.serve(), steps.fail());
  // As many as are free, when at least the minimum is.
  EXPECT_THAT(*state.try_acquire(2, 10), ElementsAre(1u, 3u));
  EXPECT_FALSE(state.try_acquire(1, 1));
  EXPECT_THAT(state.take_slots(3), IsEmpty());
}

// Both slots are held and a waiter for two is queued. Releasing 0 serves nobody, and try_acquire
// refuses even a single number while anyone waits. Releasing 1 then serves the front with 0 and 1,
// and the one-slot waiter stays queued.
TEST(SlotPoolState, ANewRequestNeverOvertakesAQueuedOne) {
  SlotPoolState<WantRef> state(2);
  ASSERT_TRUE(state.try_acquire(2, 2));
  Steps steps;
  steps.queue(state, 2, 2);
  state.release(Numbers{0}, steps.serve(), steps.fail());
  // One slot is free, but the front waiter needs two and the newcomer must wait behind it.
  EXPECT_FALSE(state.try_acquire(1, 1));
  steps.queue(state, 1, 1);
  state.release(Numbers{1}, steps.serve(), steps.fail());
  ASSERT_EQ(steps.served.size(), 1u);
  EXPECT_EQ(steps.served[0].first, 0u);
  EXPECT_THAT(steps.served[0].second, ElementsAre(0u, 1u));
  EXPECT_EQ(state.waiter_count(), 1u);
}

// Three are held, with waiters for two and then one. Releasing 2 alone would fit only the second
// waiter, yet nobody is served while the front blocks. Releasing 0 gives the front 0 and 2, and
// the later waiter gets 1 only when 1 comes back.
TEST(SlotPoolState, AReleaseServesNobodyBehindAFrontWaiterThatDoesNotFit) {
  SlotPoolState<WantRef> state(3);
  ASSERT_TRUE(state.try_acquire(3, 3));
  Steps steps;
  steps.queue(state, 2, 2);
  steps.queue(state, 1, 1);
  state.release(Numbers{2}, steps.serve(), steps.fail());
  EXPECT_THAT(steps.served, IsEmpty());
  state.release(Numbers{0}, steps.serve(), steps.fail());
  // The front takes both, and nothing is left for the second.
  ASSERT_EQ(steps.served.size(), 1u);
  EXPECT_THAT(steps.served[0].second, ElementsAre(0u, 2u));
  state.release(Numbers{1}, steps.serve(), steps.fail());
  ASSERT_EQ(steps.served.size(), 2u);
  EXPECT_EQ(steps.served[1].first, 1u);
  EXPECT_THAT(steps.served[1].second, ElementsAre(1u));
}

// All four are held and two waiters want one to four each. A single release of 0, 1 and 2 goes
// wholly to the front waiter rather than being split across both.
TEST(SlotPoolState, NumbersGivenBackTogetherServeTheFrontWaiterFromAllOfThem) {
  SlotPoolState<WantRef> state(4);
  ASSERT_TRUE(state.try_acquire(4, 4));
  Steps steps;
  steps.queue(state, 1, 4);
  steps.queue(state, 1, 4);
  state.release(Numbers{0, 1, 2}, steps.serve(), steps.fail());
  ASSERT_EQ(steps.served.size(), 1u);
  EXPECT_EQ(steps.served[0].first, 0u);
  EXPECT_THAT(steps.served[0].second, ElementsAre(0u, 1u, 2u));
  state.release(Numbers{3}, steps.serve(), steps.fail());
  ASSERT_EQ(steps.served.size(), 2u);
  EXPECT_THAT(steps.served[1].second, ElementsAre(3u));
}

// Resizing from 256 to 64 leaves 0 through 63 free. Repeating 64 reports Unchanged, and a later
// 128 is Ignored, so the total stays 64.
TEST(SlotPoolState, TheFirstResizeRebuildsTheFreeNumbersAndLaterOnesChangeNothing) {
  SlotPoolState<WantRef> state(256);
  Steps steps;
  EXPECT_EQ(state.resize(64, steps.serve(), steps.fail()), ResizeOutcome::Applied);
  EXPECT_EQ(state.total_slots(), 64u);
  EXPECT_EQ(state.free_slots().size(), 64u);
  EXPECT_EQ(*state.free_slots().begin(), 0u);
  EXPECT_EQ(*state.free_slots().rbegin(), 63u);
  EXPECT_EQ(state.resize(64, steps.serve(), steps.fail()), ResizeOutcome::Unchanged);
  EXPECT_EQ(state.resize(128, steps.serve(), steps.fail()), ResizeOutcome::Ignored);
  EXPECT_EQ(state.total_slots(), 64u);
  EXPECT_EQ(state.free_slots().size(), 64u);
}

// With 0, 2 and 3 held, a shrink to 3 must not free them, so only 1 is free. When 3 comes back it
// is discarded, being at or above the new total, while 2 returns to the free set. In the second
// pool, 0 is held while growing from 2 to 4, which frees 1, 2 and 3 but not 0.
TEST(SlotPoolState, AResizeWhileSlotsAreHeldNeverHandsAHeldNumberOutTwice) {
  SlotPoolState<WantRef> state(8);
  ASSERT_THAT(*state.try_acquire(3, 3), ElementsAre(0u, 1u, 2u));
  ASSERT_THAT(*state.try_acquire(1, 1), ElementsAre(3u));
  Steps steps;
  state.release(Numbers{1}, steps.serve(), steps.fail());
  // Held now: 0, 2 and 3. Shrinking to 3 leaves only 1 free; growing would have freed the numbers above 8.
  ASSERT_EQ(state.resize(3, steps.serve(), steps.fail()), ResizeOutcome::Applied);
  EXPECT_THAT(free_of(state), ElementsAre(1u));
  EXPECT_THAT(*state.try_acquire(1, 3), ElementsAre(1u));
  // A held number beyond the new total is dropped when it comes back; one inside it is free again.
  state.release(Numbers{3}, steps.serve(), steps.fail());
  EXPECT_THAT(free_of(state), IsEmpty());
  state.release(Numbers{2}, steps.serve(), steps.fail());
  EXPECT_THAT(free_of(state), ElementsAre(2u));

  SlotPoolState<WantRef> growing(2);
  ASSERT_THAT(*growing.try_acquire(1, 1), ElementsAre(0u));
  ASSERT_EQ(growing.resize(4, steps.serve(), steps.fail()), ResizeOutcome::Applied);
  EXPECT_THAT(free_of(growing), ElementsAre(1u, 2u, 3u));
}

TEST(SlotPoolState, AResizeBeyondTheMaximumIsClampedAndCostsOneRangePerGap) {
  SlotPoolState<WantRef> state(4);
  ASSERT_THAT(*state.try_acquire(3, 3), ElementsAre(0u, 1u, 2u));
  Steps steps;
  state.release(Numbers{1}, steps.serve(), steps.fail());
  // Held: 0 and 2. The free numbers are 1 and 3 to the maximum: two ranges, whatever the server named.
  ASSERT_EQ(state.resize(4294967295u, steps.serve(), steps.fail()), ResizeOutcome::Applied);
  EXPECT_EQ(state.total_slots(), MAX_SLOTS);
  EXPECT_EQ(state.free_count(), MAX_SLOTS - 2);
  EXPECT_EQ(state.free_range_count(), 2u);
  EXPECT_THAT(*state.try_acquire(2, 2), ElementsAre(1u, 3u));
  state.release(Numbers{2}, steps.serve(), steps.fail());
  state.release(Numbers{0}, steps.serve(), steps.fail());
  // Held: 1 and 3. Free: 0, 2, and 4 up: one range more than the numbers held.
  EXPECT_EQ(state.free_range_count(), 3u);
  // Asking for the same out-of-range count again reports Unchanged, not Ignored.
  EXPECT_EQ(state.resize(4294967295u, steps.serve(), steps.fail()), ResizeOutcome::Unchanged);
}

// Each case builds FreeSlots(end) holding 0 to end - 1 and pops as many lowest numbers as popped
// lists, checking them. It then inserts returned in order and checks the numbers, size, range
// count and membership. In "returned between two ranges", 4 and 5 remain; 0 and 2 form two lone
// ranges, and 1 joins them into 0 to 2, leaving two ranges.
TEST(FreeSlots, KeepsFreeNumbersAsJoinedRanges) {
  const struct {
    std::string name;
    std::uint32_t end;
    std::vector<std::uint32_t> popped;
    std::vector<std::uint32_t> returned;
    std::vector<std::uint32_t> numbers;
    std::size_t ranges;
  } cases[] = {
      {"none free", 0, {}, {}, {}, 0},
      {"one range", 5, {}, {}, {0, 1, 2, 3, 4}, 1},
      {"taken from the low end", 5, {0, 1}, {}, {2, 3, 4}, 1},
      {"a gap", 5, {0, 1, 2}, {1}, {1, 3, 4}, 2},
      {"returned below the range", 5, {0, 1, 2}, {1, 2}, {1, 2, 3, 4}, 1},
      {"returned between two ranges", 6, {0, 1, 2, 3}, {0, 2, 1}, {0, 1, 2, 4, 5}, 2},
      {"closing the gap joins both", 6, {0, 1, 2, 3}, {0, 2, 3, 1}, {0, 1, 2, 3, 4, 5}, 1},
      {"returned above every range", 3, {0, 1, 2}, {2, 0}, {0, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreeSlots free(c.end);
    std::vector<std::uint32_t> popped;
    for (std::size_t i = 0; i < c.popped.size(); ++i) popped.push_back(free.pop_lowest());
    EXPECT_EQ(popped, c.popped);
    for (std::uint32_t slot : c.returned) free.insert(slot);
    EXPECT_EQ(free.numbers(), c.numbers);
    EXPECT_EQ(free.size(), c.numbers.size());
    EXPECT_EQ(free.range_count(), c.ranges);
    for (std::uint32_t slot : c.numbers) EXPECT_TRUE(free.contains(slot)) << slot;
  }

  // Popping 0 from ten leaves 1 to 9, and remove_from(4) drops 4 and everything above.
  // add_range(6, 8) adds 6 and 7, since its end is exclusive, and remove_from(7) trims 7 off that
  // range.
  FreeSlots trimmed(10);
  (void)trimmed.pop_lowest();
  trimmed.remove_from(4);
  EXPECT_EQ(trimmed.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
  trimmed.add_range(6, 8);
  trimmed.remove_from(7);
  EXPECT_EQ(trimmed.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 6}));
  EXPECT_EQ(trimmed.size(), 4u);

  // A number given back twice is a broken invariant.
  FreeSlots twice(3);
  EXPECT_THROW(twice.insert(1), sollan_common::Panic);
  // The range overlaps the free 2, and the set stays 0 to 2 afterwards, so neither 3 nor 4 was
  // added.
  EXPECT_THROW(twice.add_range(2, 5), sollan_common::Panic);
  EXPECT_EQ(twice.numbers(), (std::vector<std::uint32_t>{0, 1, 2}));
}

// Four are held; the first waiter takes one to two and the second needs two. Growing to 6 frees 4
// and 5, which the front takes whole, so the second still waits. In the shrinking pool, a resize
// to 2 fails the waiter needing 3, which can never fit. The one-slot waiter stays queued until 1,
// below the new total, is released.
TEST(SlotPoolState, AResizeServesQueuedWaitersOrFailsThoseItCanNeverServe) {
  SlotPoolState<WantRef> state(4);
  ASSERT_TRUE(state.try_acquire(4, 4));
  Steps steps;
  steps.queue(state, 1, 2);
  steps.queue(state, 2, 2);  // waits for the held numbers to come back
  ASSERT_EQ(state.resize(6, steps.serve(), steps.fail()), ResizeOutcome::Applied);
  ASSERT_EQ(steps.served.size(), 1u);
  EXPECT_EQ(steps.served[0].first, 0u);
  EXPECT_THAT(steps.served[0].second, ElementsAre(4u, 5u));
  EXPECT_THAT(steps.failed, IsEmpty());
  EXPECT_EQ(state.waiter_count(), 1u);

  SlotPoolState<WantRef> shrinking(4);
  ASSERT_TRUE(shrinking.try_acquire(4, 4));
  Steps second;
  second.queue(shrinking, 3, 3);
  second.queue(shrinking, 1, 1);
  ASSERT_EQ(shrinking.resize(2, second.serve(), second.fail()), ResizeOutcome::Applied);
  EXPECT_THAT(second.failed, ElementsAre(0u));
  shrinking.release(Numbers{1}, second.serve(), second.fail());
  ASSERT_EQ(second.served.size(), 1u);
  EXPECT_EQ(second.served[0].first, 1u);
  EXPECT_THAT(second.served[0].second, ElementsAre(1u));
}

// ---- The shared pool ------------------------------------------------------------------------------

using Acquired = std::expected<HeldSlots, err::FileError>;

// Precondition: acquired holds a value, since it is dereferenced without a check.
Numbers numbers(const Acquired& acquired) {
  return Numbers(acquired->numbers().begin(), acquired->numbers().end());
}

// Both slots go out, then the pair and the single queue in that order. Resetting first's value
// destroys its HeldSlots and gives back 0 and 1, which the pair at the front takes whole. The
// single is served 0 only after the pair's slots return, and then both numbers end free.
TEST(SlotPool, HeldSlotsGiveTheirNumbersBackAndWakeQueuedAcquisitionsInOrder) {
  boost::asio::io_context io;
  auto pool = SlotPool::create(2);
  auto first = start(io, pool->acquire_range(2, 2));
  drain(io);
  ASSERT_TRUE(first->value && first->value->has_value());
  EXPECT_THAT(numbers(*first->value), ElementsAre(0u, 1u));

  auto pair = start(io, pool->acquire_range(2, 2));
  auto single = start(io, pool->acquire_range(1, 1));
  drain(io);
  EXPECT_FALSE(pair->done);
  EXPECT_FALSE(single->done);
  EXPECT_EQ(pool->waiter_count(), 2u);

  first->value.reset();
  drain(io);
  ASSERT_TRUE(pair->done);
  EXPECT_THAT(numbers(*pair->value), ElementsAre(0u, 1u));
  EXPECT_FALSE(single->done);
  pair->value.reset();
  drain(io);
  ASSERT_TRUE(single->done);
  EXPECT_THAT(numbers(*single->value), ElementsAre(0u));
  single->value.reset();
  EXPECT_THAT(pool->free_slots(), ElementsAre(0u, 1u));
}

// The slots of a frame come back together: a queued acquisition that takes up to all of them gets them in
// one piece, for one frame, not one number (one request per frame) at a time.
TEST(SlotPool, AQueuedRangeIsServedFromEverySlotOfAFrameThatEnds) {
  boost::asio::io_context io;
  auto pool = SlotPool::create(8);
  auto frame = start(io, pool->acquire_range(1, 8));
  drain(io);
  auto next = start(io, pool->acquire_range(1, 8));
  drain(io);
  EXPECT_FALSE(next->done);
  // Dropping the frame's HeldSlots returns all eight together, so next receives 0 to 7 in a single
  // grant.
  frame->value.reset();
  drain(io);
  ASSERT_TRUE(next->done);
  EXPECT_THAT(numbers(*next->value), ElementsAre(0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u));
}

// abandoned is cancelled while queued but stays in line. When holder's slot comes back it reaches
// abandoned first, which hands it back, so next is served 0 and the queue empties.
TEST(SlotPool, AnAbandonedAcquisitionGivesTheSlotsItIsHandedBack) {
  boost::asio::io_context io;
  auto pool = SlotPool::create(1);
  auto holder = start(io, pool->acquire_range(1, 1));
  auto abandoned = start(io, pool->acquire_range(1, 1));
  auto next = start(io, pool->acquire_range(1, 1));
  drain(io);
  abandoned->cancel();
  drain(io);
  ASSERT_TRUE(abandoned->cancelled);
  EXPECT_EQ(pool->waiter_count(), 2u);  // it keeps its place in the queue

  holder->value.reset();
  drain(io);
  ASSERT_TRUE(next->done);
  EXPECT_THAT(numbers(*next->value), ElementsAre(0u));
  EXPECT_EQ(pool->waiter_count(), 0u);
}

// A request for 5 from a pool of 4 fails at once with a server error instead of queueing.
TEST(SlotPool, AnAcquisitionThatCanNeverBeServedFailsInsteadOfWaiting) {
  sollan_common::log::LogCapture capture("ostrel_client::service::network=trace");
  boost::asio::io_context io;
  auto pool = SlotPool::create(4);
  auto too_many = start(io, pool->acquire_range(5, 5));
  drain(io);
  ASSERT_TRUE(too_many->done);
  ASSERT_FALSE(too_many->value->has_value());
  EXPECT_EQ(sollan_common::debug::debug(too_many->value->error()),
            "ServerError(\"Request needs 5 slots but the server admits only 4\")");

  // Queued behind held slots, a waiter the resize leaves out fails; the others are served.
  auto held = start(io, pool->acquire_range(4, 4));
  auto three = start(io, pool->acquire_range(3, 3));
  auto one = start(io, pool->acquire_range(1, 1));
  drain(io);
  // All four are still held, so the shrink to 2 frees nothing. It fails three, which can never
  // fit, and leaves one waiting.
  pool->resize(2);
  drain(io);
  ASSERT_TRUE(three->done);
  EXPECT_EQ(sollan_common::debug::debug(three->value->error()),
            "ServerError(\"Request needs 3 slots but the server admits only 2\")");
  EXPECT_FALSE(one->done);
  // Of 0 to 3 coming back, 2 and 3 are at or above the new total and are dropped. So one gets 0,
  // and afterwards only 0 and 1 are free.
  held->value.reset();
  drain(io);
  ASSERT_TRUE(one->done);
  EXPECT_THAT(numbers(*one->value), ElementsAre(0u));
  one->value.reset();
  EXPECT_THAT(pool->free_slots(), ElementsAre(0u, 1u));

  // Repeating 2 is Unchanged and leaves no message. 64 after an applied resize is ignored and
  // logged, and the total stays 2.
  pool->resize(2);
  pool->resize(64);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Ignore pool resize from 2 to 64"});
  EXPECT_EQ(pool->total_slots(), 2u);
}

}  // namespace
}  // namespace ostrel_client::service::network
