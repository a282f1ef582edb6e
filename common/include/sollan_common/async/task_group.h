#pragma once
// The background tasks of one object (a client's refresh task, a network's listeners), started with the
// panic boundary of `spawn` and owned by the object whose life they serve: its `shutdown` ends them and
// returns once every one has ended, and dropping the group aborts whatever still runs. A task must not hold
// what owns its group, or it would keep itself alive: it is handed the parts it works on instead.
//
//   spawn(executor, body)  starts a task in the group; once shut down, the body is dropped unstarted
//   shutdown()             aborts every task and waits until all have ended; a concurrent or later call
//                          returns only once that is done. Never awaited by a task of the same group.
// Group states: open -> shut down (no task runs, none starts). Dropped while open: tasks are aborted and
// end on their own strands afterwards.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <vector>

#include "sollan_common/async/spawn.h"
#include "sollan_common/sync/async_lock.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::async {

namespace detail {
struct GroupTasks {
  bool shut_down = false;
  std::vector<JoinHandle<void>> running;  // finished ones are dropped at the next spawn
};
}  // namespace detail

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);
  boost::asio::awaitable<void> shutdown();

 private:
  sync::Mutex<detail::GroupTasks> tasks_;              // never held across an await
  sync::AsyncMutex<bool> ending_{false};  // one shut-down at a time; true once every task has ended
};

}  // namespace sollan_common::async
