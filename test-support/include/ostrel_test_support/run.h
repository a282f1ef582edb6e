#pragma once
// Running a coroutine to its end from a test: on a private single-threaded context (`run`), or on a
// runtime's workers while the test's thread waits (`run_on`), where a request the test holds at a gate can
// be released from the test's thread. An exception the coroutine ends with is rethrown to the test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "sollan_common/runtime.h"

namespace ostrel_test_support {

template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); },
      [&](std::exception_ptr thrown) { error = thrown; });
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Starts `body` on the runtime; the future gives its value or its exception.
template <class T>
std::future<T> spawn_on(sollan_common::runtime::Runtime& runtime, boost::asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  boost::asio::co_spawn(
      runtime.get_executor(),
      [body = std::move(body), promise]() mutable -> boost::asio::awaitable<void> {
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
      },
      boost::asio::detached);
  return future;
}

template <class T>
T run_on(sollan_common::runtime::Runtime& runtime, boost::asio::awaitable<T> body) {
  return spawn_on(runtime, std::move(body)).get();
}

}  // namespace ostrel_test_support
