#pragma once
// Running a coroutine to its end from a test, the one way every test does it: on a private single-threaded
// context (`run`), so nothing else runs meanwhile; or on a runtime's workers (`run_on`) while the test's
// thread waits, where a request the test holds at a gate can be released from the test's thread;
// `spawn_on` does not wait, and its future gives the outcome later, as `GuardedTask` does for a coroutine
// that must not outlive the test. Each gives the coroutine's value or rethrows the exception it ended with.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "sollan_common/runtime.h"

namespace ostrel_test_support {

namespace detail {

// The promise is shared with the coroutine: the waiting thread may be gone before the frame is.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> body, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(body));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(context, detail::fulfil(std::move(body), std::move(promise)), boost::asio::detached);
  context.run();
  // The context ran out of work with the coroutine still waiting: nothing on it could ever wake it.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::logic_error("the coroutine waits for something that its private context never gives");
  }
  return future.get();
}

// Starts `body` on the runtime; the future gives its value or its exception.
template <class T>
std::future<T> spawn_on(sollan_common::runtime::Runtime& runtime, boost::asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(runtime.get_executor(), detail::fulfil(std::move(body), std::move(promise)),
                        boost::asio::detached);
  return future;
}

// A coroutine started on the runtime's workers, for a test that may give up waiting for it: when the task
// goes while the coroutine has not ended (an assertion failed and returned early), it cancels the coroutine
// and waits for its end, so that the coroutine never runs on into the teardown of what it uses. The
// coroutine runs on a strand of its own, on which the cancellation reaches it.
template <class T>
class GuardedTask {
 public:
  GuardedTask(sollan_common::runtime::Runtime& runtime, boost::asio::awaitable<T> body)
      : strand_(boost::asio::make_strand(runtime.get_executor())),
        signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    auto promise = std::make_shared<std::promise<T>>();
    future_ = promise->get_future();
    // The completion keeps the signal alive for as long as the coroutine may look at its slot.
    boost::asio::co_spawn(
        strand_, detail::fulfil(std::move(body), std::move(promise)),
        boost::asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr) {}));
  }
  ~GuardedTask() {
    if (!future_.valid() || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    boost::asio::post(strand_,
                      [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); });
    future_.wait();
  }
  GuardedTask(const GuardedTask&) = delete;
  GuardedTask& operator=(const GuardedTask&) = delete;

  template <class Rep, class Period>
  std::future_status wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return future_.wait_for(timeout);
  }
  // The coroutine's value, or the exception it ended with; waits for its end.
  T get() { return future_.get(); }

 private:
  boost::asio::strand<sollan_common::runtime::Runtime::executor_type> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::future<T> future_;
};

template <class T>
T run_on(sollan_common::runtime::Runtime& runtime, boost::asio::awaitable<T> body) {
  return spawn_on(runtime, std::move(body)).get();
}

}  // namespace ostrel_test_support
