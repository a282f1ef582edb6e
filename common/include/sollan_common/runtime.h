#pragma once
// The async runtime: a pool of worker threads on which every task of the system runs as a C++20
// coroutine (`boost::asio::awaitable`). One runtime serves a whole process; its owner decides its life.
// Destroying it stops the pool and joins the workers: tasks still suspended are abandoned.

#include <cstddef>

#include <boost/asio/thread_pool.hpp>

namespace sollan_common::runtime {

class Runtime {
 public:
  using executor_type = boost::asio::thread_pool::executor_type;

  // A pool of `threads` workers (at least one).
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type get_executor() noexcept { return pool_.get_executor(); }

  // Stops the workers and waits until each has left the handler it was running. Tasks still suspended
  // are abandoned; they are destroyed with the runtime. Never from one of the runtime's own workers.
  void stop();

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace sollan_common::runtime
