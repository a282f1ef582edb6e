#pragma once
// Running a coroutine to its end from a test's thread, the one way every test does it: `run` drives it on
// a private single-threaded context, so nothing else runs meanwhile; `run_on` hands it to an executor (a
// runtime's workers) and blocks until it ends; `start_on` does not block, and its future gives the outcome
// later. Each gives the coroutine's value or rethrows the exception it ended with.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

template <class T, class Executor>
std::future<T> start_on(const Executor& executor, boost::asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(executor, detail::fulfil(std::move(body), std::move(promise)), boost::asio::detached);
  return future;
}

template <class T, class Executor>
T run_on(const Executor& executor, boost::asio::awaitable<T> body) {
  return start_on(executor, std::move(body)).get();
}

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

}  // namespace ostrel_test_support
