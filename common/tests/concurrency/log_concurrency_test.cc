// The log facade while other threads log: installing and removing a sink (as a log capture does) must not
// race with the threads that read the installed filter and sink.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sollan_common/log.h"

namespace sollan_common::log {
namespace {

TEST(LogFacadeConcurrency, SinksComeAndGoWhileOtherThreadsLog) {
  LogCapture outer("debug");
  std::atomic<bool> stop{false};
  std::atomic<int> lines_written{0};
  std::vector<std::jthread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        OSTREL_LOG_DEBUG("sollan_common::log_test", "line");
        lines_written.fetch_add(1);
      }
    });
  }
  while (lines_written.load() < 100) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    LogCapture inner("debug");
  }
  stop.store(true);
  loggers.clear();
  EXPECT_FALSE(outer.messages("sollan_common::log_test").empty());
}

}  // namespace
}  // namespace sollan_common::log
