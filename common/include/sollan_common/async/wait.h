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
// An event that is ready when the await starts (an event with `try_now`) completes it at once, on the
// awaiting coroutine's own thread, without suspending, allocating or posting; in a select the look for a
// ready event starts at a random branch too. Otherwise results are delivered on the awaiting coroutine's
// executor, never inline in the code that woke it unless that code woke it `Wake::Here` (wait_op.h).
//
// `operation(awaitable)` makes a branch of any other asynchronous work (reading a frame from a socket).
// Such work cannot be withdrawn untouched, so a select holds at most one: it starts only when no other
// branch is ready at once, the select ends only after it has ended, and when it ends with an outcome
// (a value or an exception) it wins over any other branch whose grant was not yet delivered, which gives
// its resource back. When another branch wins first the operation is cancelled and must then consume
// nothing (an Asio operation that ends with operation_aborted); an exception it ends with other than
// that cancellation is rethrown by the select.
//
//   auto next = co_await select(queue.recv(), shutdown.notified(), sleep_for(1s));
//   if (next.index() == 0) { auto request = std::get<0>(std::move(next)); ... }

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sollan_common/async/detail/wait_op.h"

namespace sollan_common::async {

template <class E>
concept Event = std::derived_from<E, detail::WaiterNode> && std::move_constructible<E> &&
                requires(E& event) {
                  typename E::result_type;
                  { event.take() } -> std::same_as<typename E::result_type>;
                };

// An event that can tell, without waiting, whether it is ready now, and then take its result.
template <class E>
concept ReadyNow = requires(E& event) {
                     { event.try_now() } -> std::same_as<std::optional<typename E::result_type>>;
                   };

// The index of the winning branch of `select_from` and its result.
template <class R>
struct Selected {
  std::size_t index;
  R value;
};

namespace detail {

std::size_t random_start(std::size_t branches);

// The await over `nodes`, which the awaiting coroutine keeps in its frame while it waits. Not a coroutine
// itself: one frame fewer for every await that has to wait.
inline boost::asio::awaitable<std::size_t> wait_any(std::span<WaiterNode* const> nodes) {
  const std::size_t first = random_start(nodes.size());
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, std::size_t)>(
      [nodes, first](auto handler) { start_wait(std::move(handler), nodes, first); },
      boost::asio::use_awaitable);
}

// A timer branch: nothing to give back, so it is granted straight from the timer's completion.
class SleepUntil final : public WaiterNode {
 public:
  using result_type = std::monostate;
  explicit SleepUntil(std::chrono::steady_clock::time_point expiry) : expiry_(expiry) {}
  SleepUntil(SleepUntil&& other) noexcept : WaiterNode(other), expiry_(other.expiry_) {}

  result_type take() { return {}; }
  std::optional<result_type> try_now() const {
    if (expiry_ > std::chrono::steady_clock::now()) return std::nullopt;
    return result_type{};
  }

 private:
  void arm() override;
  void revoke() override {}
  void detach() override;

  std::chrono::steady_clock::time_point expiry_;
  std::optional<boost::asio::steady_timer> timer_;
};

[[noreturn]] void panic_empty_select();

// What an operation branch shares with its running coroutine.
class OperationRun final : public OperationControl {
 public:
  void request_cancel() noexcept override;
  // Called by the running coroutine once it ended; no cancellation is emitted after this.
  void mark_ended() noexcept;
  bool cancel_requested() noexcept;
  boost::asio::cancellation_slot slot() noexcept { return signal_.slot(); }

 private:
  std::mutex mutex_;
  boost::asio::cancellation_signal signal_;
  bool ended_ = false;
  bool cancel_requested_ = false;
};

bool is_requested_cancellation(const std::exception_ptr& error, OperationRun& run) noexcept;

template <class T>
class Operation final : public WaiterNode {
 public:
  using result_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit Operation(boost::asio::awaitable<T> body) : body_(std::move(body)) {}
  Operation(Operation&& other) noexcept : WaiterNode(other), body_(std::move(other.body_)) {}

  result_type take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  void arm() override {}
  void revoke() override {}
  void detach() override {}

  void launch() override {
    auto run = std::make_shared<OperationRun>();
    op()->operation_started(run, branch());
    // On a strand of its own, so that a cancellation emitted from another thread reaches the operation
    // through its strand and never races the operation's own steps.
    auto strand = boost::asio::make_strand(op()->executor());
    boost::asio::co_spawn(
        strand, drive(this, op()->shared_from_this(), run, std::move(*body_)),
        boost::asio::bind_cancellation_slot(
            run->slot(), boost::asio::bind_executor(strand, [run, strand](std::exception_ptr) {
              // Released on the strand after a cancellation still queued there, which refers to the
              // run's signal, and after the spawn machinery has unwound.
              boost::asio::post(strand, [run] {});
            })));
  }

  static boost::asio::awaitable<void> drive(Operation* self, std::shared_ptr<WaitOp> op,
                                            std::shared_ptr<OperationRun> run, boost::asio::awaitable<T> body) {
    bool has_outcome = true;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        self->value_.emplace();
      } else {
        self->value_.emplace(co_await std::move(body));
      }
    } catch (...) {
      auto error = std::current_exception();
      has_outcome = !is_requested_cancellation(error, *run);
      if (has_outcome) self->error_ = error;
    }
    run->mark_ended();
    op->operation_ended(has_outcome);  // `self` may be gone from here on
  }

  std::optional<boost::asio::awaitable<T>> body_;
  std::optional<result_type> value_;
  std::exception_ptr error_;
};

template <class E>
inline constexpr bool is_operation = false;
template <class T>
inline constexpr bool is_operation<Operation<T>> = true;

}  // namespace detail

template <Event E>
boost::asio::awaitable<typename E::result_type> wait(E event) {
  if constexpr (ReadyNow<E>) {
    if (auto ready = event.try_now()) co_return std::move(*ready);
  }
  detail::WaiterNode* nodes[] = {&event};
  co_await detail::wait_any(nodes);
  co_return event.take();
}

template <Event... Es>
  requires(sizeof...(Es) > 0 && (int{detail::is_operation<Es>} + ...) <= 1)
boost::asio::awaitable<std::variant<typename Es::result_type...>> select(Es... events) {
  using Result = std::variant<typename Es::result_type...>;
  auto all = std::forward_as_tuple(events...);
  std::optional<Result> result;
  constexpr std::size_t count = sizeof...(Es);
  const std::size_t first = detail::random_start(count);
  for (std::size_t k = 0; k < count && !result; ++k) {
    const std::size_t branch = (first + k) % count;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto look = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        using E = std::tuple_element_t<J, std::tuple<Es...>>;
        if constexpr (ReadyNow<E>) {
          if (auto ready = std::get<J>(all).try_now()) result.emplace(std::in_place_index<J>, std::move(*ready));
        }
      };
      ((branch == I ? look(std::integral_constant<std::size_t, I>{}) : void()), ...);
    }(std::index_sequence_for<Es...>{});
  }
  if (result) co_return std::move(*result);
  detail::WaiterNode* nodes[] = {&events...};
  std::size_t winner = co_await detail::wait_any(nodes);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((winner == I ? (void)result.emplace(std::in_place_index<I>, std::get<I>(all).take()) : void()), ...);
  }(std::index_sequence_for<Es...>{});
  co_return std::move(*result);
}

// Panics when `events` is empty: such an await could never end.
template <Event E>
  requires(!detail::is_operation<E>)
boost::asio::awaitable<Selected<typename E::result_type>> select_from(std::vector<E> events) {
  if (events.empty()) detail::panic_empty_select();
  if constexpr (ReadyNow<E>) {
    const std::size_t first = detail::random_start(events.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
      const std::size_t branch = (first + k) % events.size();
      if (auto ready = events[branch].try_now()) {
        co_return Selected<typename E::result_type>{branch, std::move(*ready)};
      }
    }
  }
  std::vector<detail::WaiterNode*> nodes;
  nodes.reserve(events.size());
  for (auto& event : events) nodes.push_back(&event);
  std::size_t winner = co_await detail::wait_any(nodes);
  co_return Selected<typename E::result_type>{winner, events[winner].take()};
}

// A branch of any other asynchronous work (see the top of this header).
template <class T>
detail::Operation<T> operation(boost::asio::awaitable<T> body) {
  return detail::Operation<T>(std::move(body));
}

// Timer events (the steady clock of the awaiting coroutine's runtime).
inline detail::SleepUntil sleep_until(std::chrono::steady_clock::time_point expiry) {
  return detail::SleepUntil(expiry);
}
inline detail::SleepUntil sleep_for(std::chrono::steady_clock::duration duration) {
  return detail::SleepUntil(std::chrono::steady_clock::now() + duration);
}

}  // namespace sollan_common::async
