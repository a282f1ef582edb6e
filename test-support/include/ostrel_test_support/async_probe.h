#pragma once
// A coroutine started on a chosen executor with its own cancellation signal, whose outcome
// (a value, cancellation, or another exception) the test inspects after driving the executor.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace ostrel_test_support {

template <class T>
struct Probe {
  boost::asio::cancellation_signal signal;
  std::optional<T> value;
  std::atomic<bool> done = false;
  bool cancelled = false;
  std::exception_ptr error;

  // The signal reaches the coroutine through its executor: on a single-threaded context the cancellation
  // runs at the next drain, after handlers queued before it and before those queued after it.
  void cancel() { signal.emit(boost::asio::cancellation_type::terminal); }
};

template <class T>
boost::asio::awaitable<void> run_probe(std::shared_ptr<Probe<T>> probe, boost::asio::awaitable<T> body) {
  try {
    probe->value.emplace(co_await std::move(body));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      probe->cancelled = true;
    } else {
      probe->error = std::current_exception();
    }
  } catch (...) {
    probe->error = std::current_exception();
  }
  probe->done.store(true);
}

// Starts `body` on `executor`; the test cancels it with `probe->cancel()` from that executor's thread.
template <class T, class Executor>
std::shared_ptr<Probe<T>> start(const Executor& executor, boost::asio::awaitable<T> body) {
  auto probe = std::make_shared<Probe<T>>();
  boost::asio::co_spawn(executor, run_probe(probe, std::move(body)),
                        boost::asio::bind_cancellation_slot(probe->signal.slot(), boost::asio::detached));
  return probe;
}

template <class T>
std::shared_ptr<Probe<T>> start(boost::asio::io_context& context, boost::asio::awaitable<T> body) {
  return start(context.get_executor(), std::move(body));
}

// Runs ready handlers of a single-threaded context until none is left.
inline void drain(boost::asio::io_context& context) {
  context.restart();
  context.poll();
}

}  // namespace ostrel_test_support
