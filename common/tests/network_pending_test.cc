// The pending-request table and the reopen schedule of a connection, driven without sockets.

#include <gtest/gtest.h>

#include "sollan_common/network/pending.h"

namespace sollan_common::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = RequestOutcome<int>;

// What a caller keeps: the receiving end of the one-shot channel that its answer arrives on.
struct Requester {
  async::oneshot::Receiver<Outcome> replies;
};

class Table {
 public:
  Requester add(std::uint64_t id, Clock::time_point deadline) {
    auto [sender, receiver] = async::oneshot::channel<Outcome>();
    // Each entry holds one permit from a semaphore of 8, so at most 8 entries fit. The permit goes
    // back with the entry, which the tests read from available_permits.
    pending.add({*permits.try_acquire(1), std::move(sender), NetworkRequestId{id}, context::Deadline(deadline), Clock::now()});
    return Requester{std::move(receiver)};
  }
  async::Semaphore permits{8};
  PendingRequests<int> pending;
};

// Returns the request id of a received Unanswered outcome. It returns nullopt when nothing has
// arrived, when an error arrived, or when the outcome is something else.
std::optional<NetworkRequestId> unanswered(Requester& requester) {
  auto reply = requester.replies.try_recv();
  if (!reply || !*reply) return std::nullopt;
  auto* outcome = std::get_if<Unanswered>(&**reply);
  return outcome ? std::optional(outcome->request_id) : std::nullopt;
}

TEST(PendingRequests, EachEntryIsTakenOutOnceAndGivesItsPermitBack) {
  Table table;
  const auto now = Clock::now();
  auto a = table.add(1, now + 10s);
  auto b = table.add(2, now + 1s);
  EXPECT_EQ(table.permits.available_permits(), 6u);
  // The table sleeps until the earliest deadline, which is b's, whatever the order of adding.
  EXPECT_EQ(table.pending.get_sleep_until(), now + 1s);

  auto removed = table.pending.remove(NetworkRequestId{1});
  ASSERT_TRUE(removed);
  // An entry comes out once: a second remove or a timeout of id 1 finds nothing.
  EXPECT_FALSE(table.pending.remove(NetworkRequestId{1}));
  EXPECT_FALSE(table.pending.timeout_request(NetworkRequestId{1}));
  // The permit returns only when the removed entry is destroyed, not when it is removed.
  removed.reset();
  EXPECT_EQ(table.permits.available_permits(), 7u);

  EXPECT_TRUE(table.pending.timeout_request(NetworkRequestId{2}));
  EXPECT_EQ(unanswered(b), NetworkRequestId{2});
  EXPECT_EQ(table.permits.available_permits(), 8u);
  EXPECT_EQ(table.pending.get_sleep_until(), std::nullopt);
}

TEST(PendingRequests, TimesOutOnlyWhatIsDue) {
  Table table;
  const auto now = Clock::now();
  auto early = table.add(1, now - 1ms);
  auto exact = table.add(2, now);
  auto later = table.add(3, now + 1s);
  log::LogCapture capture("sollan_common::network::client=debug");
  // Deadlines at or before `now` are due: the ones 1 ms ago and exactly now time out, and the one
  // at now + 1 s stays.
  EXPECT_EQ(table.pending.timeout_requests(now), 2u);
  // One debug line under the client target gives how many of the total timed out and their ids.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                     "Client network timed out 2/3 requests: [NetworkRequestId(1), NetworkRequestId(2)]"});
  EXPECT_EQ(unanswered(early), NetworkRequestId{1});
  EXPECT_EQ(unanswered(exact), NetworkRequestId{2});
  EXPECT_EQ(unanswered(later), std::nullopt);
  EXPECT_TRUE(table.pending.contains(NetworkRequestId{3}));
}

TEST(PendingRequests, TimeoutAllAndFailAllAnswerEveryEntry) {
  Table table;
  auto a = table.add(1, Clock::now() + 1s);
  auto b = table.add(2, Clock::now() + 1s);
  { auto gone = table.add(3, Clock::now() + 1s); }  // a requester that left: its reply is simply dropped
  // Answers every entry Unanswered, including the one whose receiver is already gone, and frees
  // all 8 permits.
  table.pending.timeout_all();
  EXPECT_EQ(table.pending.size(), 0u);
  EXPECT_EQ(unanswered(a), NetworkRequestId{1});
  EXPECT_EQ(unanswered(b), NetworkRequestId{2});
  EXPECT_EQ(table.permits.available_permits(), 8u);

  auto c = table.add(4, Clock::now() + 1s);
  // fail_all gives each waiting requester the error itself instead of an outcome.
  table.pending.fail_all(NetworkError::initialization_error("refused"));
  auto reply = c.replies.try_recv();
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(), NetworkError::initialization_error("refused"));
}

TEST(OpenSchedule, BacksOffAndWarnsAtGrowingThresholds) {
  const auto start = Clock::time_point{} + 1h;
  OpenSchedule schedule(start);
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 5; ++i) {
    // Each failure doubles the delay, starting from 10 ms.
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(schedule.failed(start).delay));
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms}));
  for (int i = 0; i < 20; ++i) schedule.failed(start);
  // After 25 failures the 26th delay is held at the 5 s cap.
  EXPECT_EQ(schedule.failed(start).delay, 5s);
  schedule.opened(start);
  // A successful open starts the doubling again from 10 ms.
  EXPECT_EQ(schedule.failed(start).delay, 10ms);

  // Attempts every 5 s after the last open: warnings name 10, 20, 30 seconds, about one every 10 s.
  std::vector<std::uint64_t> warnings;
  for (int i = 1; i <= 8; ++i) {
    if (auto warn = schedule.failed(start + i * 5s).warn_after_seconds) warnings.push_back(*warn);
  }
  EXPECT_EQ(warnings, (std::vector<std::uint64_t>{10, 20, 30}));
}

}  // namespace
}  // namespace sollan_common::network
