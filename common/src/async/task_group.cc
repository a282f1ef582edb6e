#include "sollan_common/async/task_group.h"

#include <algorithm>
#include <utility>

#include "sollan_common/async/wait.h"

namespace sollan_common::async {

TaskGroup::~TaskGroup() {
  // A JoinHandle that goes detaches its task: abort them first.
  for (const JoinHandle<void>& task : tasks_.lock()->running) task.abort();
}

void TaskGroup::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body) {
  {
    auto tasks = tasks_.lock();
    if (tasks->shut_down) return;
    std::erase_if(tasks->running, [](const JoinHandle<void>& task) { return task.is_finished(); });
  }
  // Started outside the lock; a shut-down that came meanwhile aborts it right away.
  JoinHandle<void> task = async::spawn(executor, std::move(body));
  auto tasks = tasks_.lock();
  if (tasks->shut_down) {
    task.abort();
    return;
  }
  tasks->running.push_back(std::move(task));
}

boost::asio::awaitable<void> TaskGroup::shutdown() {
  auto ended = co_await ending_.lock();
  if (*ended) co_return;
  std::vector<JoinHandle<void>> running;
  {
    auto tasks = tasks_.lock();
    tasks->shut_down = true;
    running.swap(tasks->running);
  }
  for (const JoinHandle<void>& task : running) task.abort();
  for (const JoinHandle<void>& task : running) (void)co_await wait(task.join());
  *ended = true;
}

}  // namespace sollan_common::async
