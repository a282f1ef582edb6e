#include "sollan_common/async/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_test_support/run.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"
#include "sollan_common/runtime.h"

namespace sollan_common::async {
namespace {

using namespace std::chrono_literals;

// Counts the tasks whose coroutine frames still exist: a task that ended has destroyed its own.
struct Alive {
  explicit Alive(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) { ++*this->count; }
  Alive(const Alive& other) : count(other.count) { ++*count; }
  ~Alive() { --*count; }
  std::shared_ptr<std::atomic<int>> count;
};

// Waits for a wake-up that never comes, after telling the test that it runs.
boost::asio::awaitable<void> wait_for_ever(Alive /*alive*/, std::shared_ptr<Notify> never, std::latch& running) {
  running.count_down();
  co_await wait(never->notified());
}

boost::asio::awaitable<void> fail_once_running(Alive /*alive*/, std::latch& running) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  running.count_down();
  throw std::runtime_error("boom");
}

bool eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

struct GroupFixture {
  runtime::Runtime runtime{2};
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Notify> never = std::make_shared<Notify>();
  std::optional<TaskGroup> group{std::in_place};

  // Starts two waiting tasks and one that throws, and waits until all three have run.
  void start_three() {
    std::latch running(3);
    group->spawn(runtime.get_executor(), wait_for_ever(Alive(alive), never, running));
    group->spawn(runtime.get_executor(), wait_for_ever(Alive(alive), never, running));
    group->spawn(runtime.get_executor(), fail_once_running(Alive(alive), running));
    running.wait();
  }
};

TEST(TaskGroup, ShutdownEndsEveryTaskBeforeItReturns) {
  GroupFixture fixture;
  log::LogCapture capture("sollan_common::async::spawn=error");
  fixture.start_three();
  ostrel_test_support::run_on(fixture.runtime, fixture.group->shutdown());
  EXPECT_EQ(fixture.alive->load(), 0);
  // The task that threw ended on its own, with the boundary's line.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].ends_with(" panicked: boom")) << capture.messages()[0];

  // Once shut down, a task is dropped unstarted: its frame is gone when spawn returns.
  std::latch never_counted(1);
  fixture.group->spawn(fixture.runtime.get_executor(),
                       wait_for_ever(Alive(fixture.alive), fixture.never, never_counted));
  EXPECT_EQ(fixture.alive->load(), 0);
  EXPECT_FALSE(never_counted.try_wait());
}

TEST(TaskGroup, EveryConcurrentShutdownReturnsOnlyOnceAllTasksEnded) {
  GroupFixture fixture;
  fixture.start_three();
  auto shutdown_and_count = [&]() -> boost::asio::awaitable<int> {
    co_await fixture.group->shutdown();
    co_return fixture.alive->load();
  };
  auto first = ostrel_test_support::spawn_on(fixture.runtime, shutdown_and_count());
  auto second = ostrel_test_support::spawn_on(fixture.runtime, shutdown_and_count());
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

TEST(TaskGroup, DroppingTheGroupAbortsItsTasks) {
  GroupFixture fixture;
  fixture.start_three();
  fixture.group.reset();
  EXPECT_TRUE(eventually([&] { return fixture.alive->load() == 0; }));
}

}  // namespace
}  // namespace sollan_common::async
