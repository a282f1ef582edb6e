#pragma once
// Starting tasks on the runtime with the panic boundary: `spawn` runs a coroutine as a task of its own
// (on its own strand of the given executor, so its cancellation and its completions never race). An
// exception that ends a task (a `Panic`, or anything else) ends only that task: it is logged at error
// level as "task {id} panicked: {message}" and reported to whoever joins the task, never to the process.
//
// JoinHandle: join() is the event to await: the task's value, or a `JoinError` (Panic or Cancelled).
//             abort() cancels the task at its current or next wait (Asio terminal cancellation); a task
//             that ends by that cancellation is Cancelled. Destroying the handle detaches the task.
// Task states: Running -> Finished (value, panic or cancelled) -> Joined.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "sollan_common/async/detail/wait_op.h"
#include "sollan_common/panic.h"

namespace sollan_common::async {

struct TaskId {
  std::uint64_t value;
  bool operator==(const TaskId&) const = default;
  auto operator<=>(const TaskId&) const = default;
};
// "TaskId(5)".
void debug_fmt(std::string& out, TaskId id);

class JoinError {
 public:
  enum class Kind { Cancelled, Panic };

  static JoinError cancelled(TaskId id) { return JoinError(Kind::Cancelled, id, {}); }
  static JoinError panicked(TaskId id, std::string message) { return JoinError(Kind::Panic, id, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::Panic; }
  TaskId id() const noexcept { return id_; }
  // The text the task panicked with (empty when cancelled): a joiner that propagates the panic re-raises it.
  const std::string& message() const noexcept { return message_; }
  // "task 5 was cancelled", "task 5 panicked: <message>".
  std::string text() const;

 private:
  JoinError(Kind kind, TaskId id, std::string message) : kind_(kind), id_(id), message_(std::move(message)) {}
  Kind kind_;
  TaskId id_;
  std::string message_;
};
// "JoinError::Cancelled(TaskId(5))", "JoinError::Panic(TaskId(5), \"message\")".
void debug_fmt(std::string& out, const JoinError& error);

namespace detail {

// What every task shares with its handles: its id, its strand and its cancellation.
class TaskControl {
 public:
  explicit TaskControl(boost::asio::any_io_executor executor);

  TaskId id() const noexcept { return id_; }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const noexcept { return strand_; }
  boost::asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  // Any thread: the cancellation is delivered on the task's strand, unless the task has finished.
  static void abort(const std::shared_ptr<TaskControl>& control);
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
  // On the strand, when the task's coroutine is done.
  void mark_finished() noexcept { finished_ = true; }

  // The outcome of an exception that ended the task; logs the panic line.
  JoinError classify(std::exception_ptr error) const;

 private:
  TaskId id_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_ = false;
  bool finished_ = false;  // strand only
};

// Where a task's outcome goes: a join handle or a join set.
template <class T>
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  virtual void complete(TaskId id, std::expected<T, JoinError> outcome) = 0;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskControl> control, std::shared_ptr<OutcomeSink<T>> sink,
                                      boost::asio::awaitable<T> body) {
  std::optional<std::expected<T, JoinError>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(body));
    }
  } catch (...) {
    outcome.emplace(std::unexpected(control->classify(std::current_exception())));
  }
  sink->complete(control->id(), std::move(*outcome));
}

// Starts `body` on the control's strand; the control lives until the spawn machinery is done with it.
template <class T>
void start_task(std::shared_ptr<TaskControl> control, std::shared_ptr<OutcomeSink<T>> sink,
                boost::asio::awaitable<T> body) {
  auto strand = control->strand();
  auto slot = control->slot();
  boost::asio::co_spawn(
      strand, run_task<T>(control, std::move(sink), std::move(body)),
      boost::asio::bind_cancellation_slot(
          slot, boost::asio::bind_executor(strand, [control](std::exception_ptr) mutable {
            control->mark_finished();
            // Released only after the spawn machinery has unwound: it still refers to the control's
            // cancellation signal while it finishes. Deferred to this worker, which runs it once the
            // handler it is in returns; a post to the strand would wake another worker for it.
            auto executor = control->strand().get_inner_executor();
            boost::asio::defer(executor, [control = std::move(control)] {});
          })));
}

template <class T>
class HandleState final : public OutcomeSink<T> {
 public:
  void complete(TaskId, std::expected<T, JoinError> outcome) override {
    GrantedOps granted;
    std::lock_guard lock(mutex);
    result.emplace(std::move(outcome));
    while (auto* node = joiners.pop_front()) {
      if (auto op = node->op()->try_grant(node->branch())) {
        give(*node);
        granted.add(std::move(op));
        break;
      }
    }
  }

  // Under the lock, once granted.
  void give(WaiterNode& node);

  std::mutex mutex;
  std::optional<std::expected<T, JoinError>> result;
  bool taken = false;
  WaiterList joiners;
};

}  // namespace detail

template <class T>
class Join final : public detail::WaiterNode {
 public:
  using result_type = std::expected<T, JoinError>;
  Join(std::shared_ptr<detail::HandleState<T>> state, TaskId id) : state_(std::move(state)), id_(id) {}
  Join(Join&& other) noexcept : WaiterNode(other), state_(std::move(other.state_)), id_(other.id_) {}

  // Panics when the outcome was already taken by an earlier join.
  result_type take() {
    if (!result_) panic("task {} joined after its outcome was taken", id_.value);
    return std::move(*result_);
  }

 private:
  friend class detail::HandleState<T>;

  void arm() override {
    detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (state_->result || state_->taken) {
      if (auto op = this->op()->try_grant(branch())) {
        state_->give(*this);
        granted.add(std::move(op));
      }
      return;
    }
    state_->joiners.push_back(*this);
  }

  void revoke() override {
    std::lock_guard lock(state_->mutex);
    if (!result_) return;
    state_->result.emplace(std::move(*result_));
    state_->taken = false;
    result_.reset();
  }

  void detach() override {
    std::lock_guard lock(state_->mutex);
    state_->joiners.remove(*this);
  }

  std::shared_ptr<detail::HandleState<T>> state_;
  TaskId id_;
  std::optional<result_type> result_;
};

template <class T>
void detail::HandleState<T>::give(WaiterNode& node) {
  auto& join = static_cast<Join<T>&>(node);
  if (result) {
    join.result_.emplace(std::move(*result));
    result.reset();
    taken = true;
  }
}

template <class T>
class JoinHandle {
 public:
  JoinHandle(std::shared_ptr<detail::TaskControl> control, std::shared_ptr<detail::HandleState<T>> state)
      : control_(std::move(control)), state_(std::move(state)) {}

  TaskId id() const noexcept { return control_->id(); }
  void abort() const { detail::TaskControl::abort(control_); }
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result || state_->taken;
  }
  Join<T> join() const { return Join<T>(state_, control_->id()); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
  std::shared_ptr<detail::HandleState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto control = std::make_shared<detail::TaskControl>(executor);
  auto state = std::make_shared<detail::HandleState<T>>();
  detail::start_task<T>(control, state, std::move(body));
  return JoinHandle<T>(std::move(control), std::move(state));
}

namespace detail {

template <class T, class Finish>
class FinishSink final : public OutcomeSink<T> {
 public:
  explicit FinishSink(Finish finish) : finish_(std::move(finish)) {}
  void complete(TaskId, std::expected<T, JoinError> outcome) override { finish_(std::move(outcome)); }

 private:
  Finish finish_;
};

}  // namespace detail

// Starts `body` as a task of its own, with no handle: `finish` takes its outcome (its value, or the
// JoinError of its panic) on the task's strand as the task ends, and is never called when the runtime stops
// first. Nothing can abort such a task. The task's machinery (its strand, control and spawn frames) is made
// on a worker: a caller outside the runtime hands the body over in one step instead of building it there.
template <class T, std::invocable<std::expected<T, JoinError>> Finish>
void spawn_then(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body, Finish finish) {
  boost::asio::dispatch(executor, [executor, body = std::move(body), finish = std::move(finish)]() mutable {
    detail::start_task<T>(std::make_shared<detail::TaskControl>(executor),
                          std::make_shared<detail::FinishSink<T, Finish>>(std::move(finish)), std::move(body));
  });
}

}  // namespace sollan_common::async
