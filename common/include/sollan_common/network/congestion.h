#pragma once
// The congestion window of one location: how many requests may be outstanding towards it, growing by one
// on every success and halving on every failure between a minimum and a maximum. Requests beyond the
// window queue in arrival order and are handed permits as reports free room.
//
// `DynamicCongestionWindowState` and its step functions are free of locks and channels, so that tests drive
// them directly; `DynamicAsyncCongestionWindow`, which tasks share, keeps that state under its lock and
// queues one-shot senders as waiters.
//
// Waiter states: queued -> sent a permit (counted in flight) | skipped (receiver gone: counted nowhere).
// A permit is counted in flight from hand-out until its one report (success, failure, or drop = failure).

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sollan_common::network {

// Why a window cannot be made.
std::expected<void, std::string> check_window_bounds(std::uint32_t min_window, std::uint32_t max_window);

// A waiter is anything that can be handed a permit once, giving it back when its receiver is gone.
template <class W, class Permit>
concept PermitWaiter = requires(W waiter, Permit permit) {
  { waiter.send(std::move(permit)) } -> std::same_as<std::expected<void, Permit>>;
};

template <class Waiter>
class DynamicCongestionWindowState {
 public:
  DynamicCongestionWindowState(std::uint32_t min_window, std::uint32_t max_window)
      : min_window_(min_window), max_window_(max_window), current_window_(min_window) {}

  std::uint32_t current_window() const { return current_window_; }
  std::uint32_t requests_in_flight() const { return requests_in_flight_; }
  std::size_t waiter_count() const { return waiters_.size(); }

  // Takes a slot when one is free, whatever waits in the queue.
  bool try_admit() {
    if (requests_in_flight_ >= current_window_) return false;
    ++requests_in_flight_;
    return true;
  }

  void enqueue(Waiter waiter) { waiters_.push_back(std::move(waiter)); }

  // One permit's report: the window grows by one or halves, and the permit leaves the flight.
  void note_outcome(bool success) {
    current_window_ =
        success ? std::min(current_window_ + 1, max_window_) : std::max(current_window_ / 2, min_window_);
    --requests_in_flight_;
  }

  // Sends permits (from `make_permit`) to queued waiters, front first, while the window has room. A waiter
  // whose receiver is gone gets nothing counted: its permit goes to `on_refused`, which must cancel it,
  // and the room passes to the next waiter, so a live waiter is never left queued while the window has room.
  template <class MakePermit, class OnRefused>
  void hand_out(MakePermit&& make_permit, OnRefused&& on_refused) {
    while (requests_in_flight_ < current_window_ && !waiters_.empty()) {
      Waiter waiter = std::move(waiters_.front());
      waiters_.pop_front();
      auto sent = waiter.send(make_permit());
      if (sent) {
        ++requests_in_flight_;
      } else {
        on_refused(std::move(sent.error()));
      }
    }
  }

  // DynamicCongestionWindowState[current_window=1, requests_in_flight=0, waiter_chans=0]
  friend void debug_fmt(std::string& out, const DynamicCongestionWindowState& state) {
    fmt::format_to(std::back_inserter(out),
                   "DynamicCongestionWindowState[current_window={}, requests_in_flight={}, waiter_chans={}]",
                   state.current_window_, state.requests_in_flight_, state.waiters_.size());
  }

 private:
  std::uint32_t min_window_;
  std::uint32_t max_window_;
  std::uint32_t current_window_;
  std::uint32_t requests_in_flight_ = 0;
  std::deque<Waiter> waiters_;
};

// DynamicAsyncCongestionWindow[sfp_0, (1, 64)]
std::string window_debug_form(std::string_view name, std::uint32_t min_window, std::uint32_t max_window);

class CongestionWindowPermit;

// The window of one location. Copies share the state; the state lives as long as any copy or permit.
class DynamicAsyncCongestionWindow {
 public:
  // The window at `min_window` with nothing in flight, or why the bounds are wrong.
  static std::expected<DynamicAsyncCongestionWindow, std::string> create(std::string name,
                                                                         std::uint32_t min_window,
                                                                         std::uint32_t max_window);

  // A permit for one request: at once while the window has room, else in arrival order as reports free room.
  // Abandoning the wait drops the queued receiver; the permit later meant for it is cancelled unreported.
  boost::asio::awaitable<CongestionWindowPermit> acquire_permit() const;
  std::uint32_t get_congestion_window() const;
  // The reports a permit's completion makes.
  void note_success() const { report(true); }
  void note_failure() const { report(false); }

  const std::string& name() const { return name_; }
  friend void debug_fmt(std::string& out, const DynamicAsyncCongestionWindow& window) {
    out.append(window_debug_form(window.name_, window.min_window_, window.max_window_));
  }

 private:
  friend class CongestionWindowPermit;
  struct Shared;
  DynamicAsyncCongestionWindow(std::string name, std::shared_ptr<Shared> shared, std::uint32_t min_window,
                               std::uint32_t max_window);
  void report(bool success) const;

  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t min_window_;
  std::uint32_t max_window_;
};

// The right to have one request in flight, completed exactly once: by a report, by being dropped (a
// failure), or by being cancelled inside the window (no report). Moving it moves that duty.
class CongestionWindowPermit {
 public:
  CongestionWindowPermit(CongestionWindowPermit&& other) noexcept
      : window_(other.window_), completed_(std::exchange(other.completed_, true)) {}
  // The permit held before is dropped (a failure, unless it was completed).
  CongestionWindowPermit& operator=(CongestionWindowPermit&& other) noexcept;
  ~CongestionWindowPermit();

  void note_success() &&;
  void note_failure() &&;

 private:
  friend class DynamicAsyncCongestionWindow;
  explicit CongestionWindowPermit(DynamicAsyncCongestionWindow window) : window_(std::move(window)) {}
  void complete(bool success);
  void drop() noexcept;

  DynamicAsyncCongestionWindow window_;
  bool completed_ = false;
};

}  // namespace sollan_common::network
