#pragma once
// A set of tasks of one result type, joined in the order they finish (the connections being opened for
// one address, the submissions of one batch, the attribute fetches of one listing). Tasks run as with
// `spawn`: on their own strands, with the panic boundary. Destroying the set aborts every task still
// running; their outcomes are dropped.
//
//   spawn(body)   starts a task in the set
//   join_next()   the event to await: the outcome of the next task to finish, or none when the set holds
//                 no task; a cancelled wait leaves that outcome in the set
//   abort_all()   cancels every running task (each then finishes as Cancelled, unless it ends otherwise)
// Task states within the set: Running -> Finished (outcome queued) -> Joined (gone from the set).

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sollan_common/async/spawn.h"

namespace sollan_common::async {

namespace detail {

template <class T>
class SetState final : public OutcomeSink<T> {
 public:
  void complete(TaskId id, std::expected<T, JoinError> outcome) override;

  std::mutex mutex;
  std::map<TaskId, std::shared_ptr<TaskControl>> running;
  std::deque<std::expected<T, JoinError>> finished;
  WaiterList joiners;
};

}  // namespace detail

template <class T>
class JoinNext final : public detail::WaiterNode {
 public:
  using result_type = std::optional<std::expected<T, JoinError>>;
  explicit JoinNext(std::shared_ptr<detail::SetState<T>> state) : state_(std::move(state)) {}
  JoinNext(JoinNext&& other) noexcept : WaiterNode(other), state_(std::move(other.state_)) {}

  result_type take() { return std::move(result_); }

 private:
  friend class detail::SetState<T>;

  void arm() override {
    detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (!state_->finished.empty() || state_->running.empty()) {
      if (auto op = this->op()->try_grant(branch())) {
        fill();
        granted.add(std::move(op));
      }
      return;
    }
    state_->joiners.push_back(*this);
  }

  void revoke() override {
    std::lock_guard lock(state_->mutex);
    if (result_) state_->finished.push_front(std::move(*result_));
    result_.reset();
  }

  void detach() override {
    std::lock_guard lock(state_->mutex);
    state_->joiners.remove(*this);
  }

  // Under the lock, once granted.
  void fill() {
    if (state_->finished.empty()) return;  // the set is empty: none
    result_.emplace(std::move(state_->finished.front()));
    state_->finished.pop_front();
  }

  std::shared_ptr<detail::SetState<T>> state_;
  result_type result_;
};

template <class T>
void detail::SetState<T>::complete(TaskId id, std::expected<T, JoinError> outcome) {
  GrantedOps granted;
  std::shared_ptr<TaskControl> control;  // released after the lock
  std::lock_guard lock(mutex);
  auto entry = running.find(id);
  if (entry == running.end()) return;  // spawned by a set that is gone
  control = std::move(entry->second);
  running.erase(entry);
  finished.push_back(std::move(outcome));
  while (auto* node = joiners.pop_front()) {
    if (auto op = node->op()->try_grant(node->branch())) {
      static_cast<JoinNext<T>*>(node)->fill();
      granted.add(std::move(op));
      break;
    }
  }
}

template <class T>
class JoinSet {
 public:
  explicit JoinSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<detail::SetState<T>>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) = delete;
  ~JoinSet() {
    if (!state_) return;
    std::map<TaskId, std::shared_ptr<detail::TaskControl>> running;
    std::deque<std::expected<T, JoinError>> unjoined;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      running.swap(state_->running);
      unjoined.swap(state_->finished);
    }
    for (auto& [id, control] : running) detail::TaskControl::abort(control);
  }

  TaskId spawn(boost::asio::awaitable<T> body) {
    auto control = std::make_shared<detail::TaskControl>(executor_);
    {
      std::lock_guard lock(state_->mutex);
      state_->running.emplace(control->id(), control);
    }
    detail::start_task<T>(control, state_, std::move(body));
    return control->id();
  }

  JoinNext<T> join_next() { return JoinNext<T>(state_); }

  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskControl>> running;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [id, control] : state_->running) running.push_back(control);
    }
    for (auto& control : running) detail::TaskControl::abort(control);
  }

  // Tasks not yet joined: running, or finished with their outcome waiting.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<detail::SetState<T>> state_;
};

}  // namespace sollan_common::async
