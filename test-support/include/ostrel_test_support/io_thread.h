#pragma once
// The I/O context of a test server and the one thread that runs it. The context keeps running while it
// has nothing to do, until `stop`. A server declares this before whatever must be destroyed while the
// thread no longer runs (an acceptor, say) and calls `stop` first in its destructor; what the context's
// leftover coroutines still use is declared before this.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace ostrel_test_support {

class IoThread {
 public:
  IoThread() = default;
  ~IoThread() { stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Starts the thread, once the server's first work is on the context.
  void start() {
    thread_ = std::thread([this] { context_.run(); });
  }

  // Stops the context and joins the thread; a second call does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    context_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace ostrel_test_support
