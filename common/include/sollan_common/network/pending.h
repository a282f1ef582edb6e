#pragma once
// The requests of one connection that wait for an answer, and the schedule by which a connection's write
// task reopens its stream. Both are plain state that the connection's tasks and requesters drive under
// the connection state's lock (the table) or inside the write task alone (the schedule); tests drive them
// without sockets.
//
// A pending entry: added (holding its request permit and its requester's reply sender) -> taken out once,
// by exactly one of: the read task routing the answer, a time-out (read task sweep, write task, the
// requester's own deadline), a reopen (`timeout_all`), the connection's shut-down, or a failure. Whoever
// takes it out is the only one to reply; the reply never waits, and dropping the entry returns its permit.
// Entries are taken out under the connection's lock (`remove`, `take_expired`, `take_all`) and answered
// after it is released (the answering calls below, on the entries or on the table taken out): a reply or a
// permit wakes a requester, which may run at once on the answering thread and take that lock itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/semaphore.h"
#include "sollan_common/context/deadline.h"
#include "sollan_common/debug.h"
#include "sollan_common/index_list.h"
#include "sollan_common/log.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/response.h"
#include "sollan_common/panic.h"

namespace sollan_common::network {

inline constexpr std::string_view kClientLogTarget = "sollan_common::network::client";

// What a requester receives on its reply channel.
template <class DecodedBatch>
using RequestOutcome = std::expected<Response<DecodedBatch>, NetworkError>;

template <class DecodedBatch>
struct PendingRequest {
  async::SemaphorePermit permit;  // one of the address's request permits
  async::oneshot::Sender<RequestOutcome<DecodedBatch>> reply;
  NetworkRequestId request_id;
  context::Deadline deadline;
  std::chrono::steady_clock::time_point added;  // for the round-trip metric, only while it is recorded
};

template <class DecodedBatch>
class PendingRequests {
 public:
  using Entry = PendingRequest<DecodedBatch>;
  using Instant = std::chrono::steady_clock::time_point;

  std::size_t size() const { return list_.size(); }
  bool contains(NetworkRequestId id) const { return map_.contains(id.value); }

  void add(Entry entry) {
    const NetworkRequestId id = entry.request_id;
    const index_list::Index index = list_.push_back(std::move(entry));
    if (!map_.emplace(id.value, index).second) panic("request id {} is pending twice", debug::debug(id));
  }

  std::optional<Entry> remove(NetworkRequestId id) {
    auto found = map_.find(id.value);
    if (found == map_.end()) return std::nullopt;
    const index_list::Index index = found->second;
    map_.erase(found);
    return list_.remove(index);
  }

  // Takes out every entry whose deadline is not after `now`, into a table of their own.
  PendingRequests take_expired(Instant now = std::chrono::steady_clock::now()) {
    const std::size_t before = list_.size();
    PendingRequests expired;
    for (auto index = list_.front(); index;) {
      const auto next = list_.next(*index);
      if (list_.get(*index)->deadline.deadline() <= now) {
        Entry entry = *list_.remove(*index);
        map_.erase(entry.request_id.value);
        expired.add(std::move(entry));
      }
      index = next;
    }
    if (expired.size() != 0 && log::enabled(log::Level::Debug, kClientLogTarget)) {
      std::vector<NetworkRequestId> removed;
      for (const auto& [index, entry] : expired.list_) removed.push_back(entry.request_id);
      OSTREL_LOG_DEBUG(kClientLogTarget, "Client network timed out {}/{} requests: {}", removed.size(),
                       before, debug::dbg(removed));
    }
    return expired;
  }

  // Takes out every entry, leaving the table empty.
  PendingRequests take_all() { return std::exchange(*this, PendingRequests()); }

  // The calls below answer what they take out: never under a lock (see the top of this header).

  // Answers the entry `Unanswered` if it is pending; whether it was.
  bool timeout_request(NetworkRequestId id) {
    auto entry = remove(id);
    if (!entry) return false;
    answer(std::move(*entry), Unanswered{id});
    return true;
  }

  // Answers `Unanswered` every entry whose deadline is not after `now`; how many.
  std::size_t timeout_requests(Instant now = std::chrono::steady_clock::now()) {
    PendingRequests expired = take_expired(now);
    const std::size_t count = expired.size();
    expired.timeout_all();
    return count;
  }

  // Answers `Unanswered` every entry and empties the table.
  void timeout_all() {
    drain([](NetworkRequestId id) { return RequestOutcome<DecodedBatch>(Unanswered{id}); });
  }

  // Answers every entry with `error` and empties the table.
  void fail_all(const NetworkError& error) {
    drain([&](NetworkRequestId) { return RequestOutcome<DecodedBatch>(std::unexpected(error)); });
  }

  // The reply never waits; a requester that is gone simply misses it. The permit goes back first, so a
  // requester resumed at once finds it free.
  static void answer(Entry entry, RequestOutcome<DecodedBatch> outcome,
                     async::Wake wake = async::Wake::Posted) {
    entry.permit = async::SemaphorePermit();
    (void)entry.reply.send(std::move(outcome), wake);
  }

  // The earliest deadline, none when nothing is pending.
  std::optional<Instant> get_sleep_until() const {
    std::optional<Instant> earliest;
    for (const auto& [index, entry] : list_) {
      if (!earliest || entry.deadline.deadline() < *earliest) earliest = entry.deadline.deadline();
    }
    return earliest;
  }

 private:
  template <class Make>
  void drain(Make make) {
    auto map = std::exchange(map_, {});
    for (const auto& [id, index] : map) {
      auto entry = list_.remove(index);
      if (!entry) panic("request not found");
      answer(std::move(*entry), make(NetworkRequestId{id}));
    }
  }

  index_list::IndexList<Entry> list_;
  std::unordered_map<std::uint64_t, index_list::Index> map_;
};

// When the write task tries to open its stream again after a failed open, and when it warns that it has
// been failing for long. Back-off: 10 ms, doubling, at most 5 s; back to 10 ms after a successful open.
// Warning threshold: 10 s after the task started or last opened, then 10 s further after each warning.
class OpenSchedule {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kFirstBackoff = std::chrono::milliseconds(10);
  static constexpr Duration kMaxBackoff = std::chrono::seconds(5);
  static constexpr Duration kWarnStep = std::chrono::seconds(10);

  struct AfterFailure {
    Duration delay;                                   // wait this long before the next open
    std::optional<std::uint64_t> warn_after_seconds;  // warn, naming this many seconds
  };

  explicit OpenSchedule(Instant start) : reference_(start) {}

  AfterFailure failed(Instant now) {
    AfterFailure step{backoff_, std::nullopt};
    if (now - reference_ > threshold_) {
      step.warn_after_seconds = std::chrono::duration_cast<std::chrono::seconds>(threshold_).count();
      threshold_ += kWarnStep;
    }
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return step;
  }

  void opened(Instant now) {
    backoff_ = kFirstBackoff;
    reference_ = now;
  }

 private:
  Duration backoff_ = kFirstBackoff;
  Duration threshold_ = kWarnStep;
  Instant reference_;
};

}  // namespace sollan_common::network
