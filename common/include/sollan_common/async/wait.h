#pragma once
// Awaiting the toolkit's events: one with `wait`, the first of several with `select` (a fixed set of
// possibly different events) or `select_from` (a list of events of one kind). An event describes a wait
// (a wake-up, permits, a message, a timer); each primitive's header says which events it makes.
//
// In a select only the winning branch consumes anything: the others are withdrawn untouched, so racing a
// receive against a timer or a shutdown signal never loses a message. When several branches are ready the
// first one looked at wins, and the look starts at a random branch on every await, so none starves.
// Cancelling the awaiting coroutine (Asio per-operation cancellation) withdraws every branch, and a branch
// already granted but not yet delivered gives its resource back; the await then throws
// `boost::system::system_error` with `operation_aborted`, as every cancelled Asio operation does.
// Results are delivered on the awaiting coroutine's executor, never inline in the code that woke it.
//
//   auto next = co_await select(queue.recv(), shutdown.notified(), sleep_for(1s));
//   if (next.index() == 0) { auto request = std::get<0>(std::move(next)); ... }

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sollan_common/async/detail/wait_op.h"

namespace sollan_common::async {

template <class E>
concept Event = std::derived_from<E, detail::WaiterNode> && std::move_constructible<E> &&
                requires(E& event) {
                  typename E::result_type;
                  { event.take() } -> std::same_as<typename E::result_type>;
                };

// The index of the winning branch of `select_from` and its result.
template <class R>
struct Selected {
  std::size_t index;
  R value;
};

namespace detail {

std::size_t random_start(std::size_t branches);

inline boost::asio::awaitable<std::size_t> wait_any(std::span<WaiterNode* const> nodes) {
  std::size_t first = random_start(nodes.size());
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, std::size_t)>(
      [nodes, first](auto handler) { start_wait(std::move(handler), nodes, first); }, boost::asio::use_awaitable);
}

// A timer branch: nothing to give back, so it is granted straight from the timer's completion.
class SleepUntil final : public WaiterNode {
 public:
  using result_type = std::monostate;
  explicit SleepUntil(std::chrono::steady_clock::time_point expiry) : expiry_(expiry) {}
  SleepUntil(SleepUntil&& other) noexcept : WaiterNode(other), expiry_(other.expiry_) {}

  result_type take() { return {}; }

 private:
  void arm() override;
  void revoke() override {}
  void detach() override;

  std::chrono::steady_clock::time_point expiry_;
  std::optional<boost::asio::steady_timer> timer_;
};

[[noreturn]] void panic_empty_select();

}  // namespace detail

template <Event E>
boost::asio::awaitable<typename E::result_type> wait(E event) {
  detail::WaiterNode* nodes[] = {&event};
  co_await detail::wait_any(nodes);
  co_return event.take();
}

template <Event... Es>
  requires(sizeof...(Es) > 0)
boost::asio::awaitable<std::variant<typename Es::result_type...>> select(Es... events) {
  using Result = std::variant<typename Es::result_type...>;
  detail::WaiterNode* nodes[] = {&events...};
  std::size_t winner = co_await detail::wait_any(nodes);
  auto all = std::forward_as_tuple(events...);
  std::optional<Result> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((winner == I ? (void)result.emplace(std::in_place_index<I>, std::get<I>(all).take()) : void()), ...);
  }(std::index_sequence_for<Es...>{});
  co_return std::move(*result);
}

// Panics when `events` is empty: such an await could never end.
template <Event E>
boost::asio::awaitable<Selected<typename E::result_type>> select_from(std::vector<E> events) {
  if (events.empty()) detail::panic_empty_select();
  std::vector<detail::WaiterNode*> nodes;
  nodes.reserve(events.size());
  for (auto& event : events) nodes.push_back(&event);
  std::size_t winner = co_await detail::wait_any(nodes);
  co_return Selected<typename E::result_type>{winner, events[winner].take()};
}

// Timer events (the steady clock of the awaiting coroutine's runtime).
inline detail::SleepUntil sleep_until(std::chrono::steady_clock::time_point expiry) {
  return detail::SleepUntil(expiry);
}
inline detail::SleepUntil sleep_for(std::chrono::steady_clock::duration duration) {
  return detail::SleepUntil(std::chrono::steady_clock::now() + duration);
}

}  // namespace sollan_common::async
