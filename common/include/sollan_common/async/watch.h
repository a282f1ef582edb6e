#pragma once
// A single value that tasks watch for changes (the leaderless-reads switch): senders replace or modify
// the value, receivers read the latest one and wait until it changes. Receivers do not see every value,
// only that it changed since they last looked. `watch::channel<T>(initial)` makes a sender and a
// receiver; both are copyable handles (a receiver copy starts with the original's "seen" mark).
//
// Sender:   send(value) replaces the value; send_if_modified(f) lets f edit it in place and counts it as a
//           change only when f returns true; borrow() copies the current value; subscribe() adds a
//           receiver that has seen the current value.
// Receiver: changed() is the event to await: completes when the value changed since this receiver last
//           marked it seen (and marks it seen), or with `Closed` once every sender is gone and nothing new
//           is unseen. borrow() copies the value; borrow_and_update() copies it and marks it seen.
//           A cancelled wait leaves the change unseen.
// Per receiver: seen -> changed (a send after the mark) -> seen (changed() or borrow_and_update()).
// The channel: open -> closed when the last sender is gone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sollan_common/async/detail/wait_op.h"

namespace sollan_common::async::watch {

enum class RecvError { Closed };
void debug_fmt(std::string& out, RecvError error);

namespace detail {

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  async::detail::WaiterList waiters;
};

// The version a receiver has seen, shared with its pending wait; guarded by the channel's lock.
struct Seen {
  std::uint64_t version = 0;
};

}  // namespace detail

template <class T>
class Changed final : public async::detail::WaiterNode {
 public:
  using result_type = std::expected<void, RecvError>;
  Changed(std::shared_ptr<detail::State<T>> state, std::shared_ptr<detail::Seen> seen)
      : state_(std::move(state)), seen_(std::move(seen)) {}
  Changed(Changed&& other) noexcept : WaiterNode(other), state_(std::move(other.state_)), seen_(std::move(other.seen_)) {}

  result_type take() { return *result_; }

 private:
  template <class>
  friend class Sender;

  void arm() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (ready()) {
      if (auto op = this->op()->try_grant(branch())) {
        fill();
        granted.add(std::move(op));
      }
      return;
    }
    state_->waiters.push_back(*this);
  }

  void revoke() override {
    std::lock_guard lock(state_->mutex);
    seen_->version = before_;
  }

  void detach() override {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(*this);
  }

  // Under the lock.
  bool ready() const { return state_->version != seen_->version || state_->senders == 0; }
  void fill() {
    before_ = seen_->version;
    if (state_->version != seen_->version) {
      seen_->version = state_->version;
      result_.emplace();
    } else {
      result_.emplace(std::unexpected(RecvError::Closed));
    }
  }

  std::shared_ptr<detail::State<T>> state_;
  std::shared_ptr<detail::Seen> seen_;
  std::uint64_t before_ = 0;
  std::optional<result_type> result_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(std::make_shared<detail::Seen>(seen)) {}
  Receiver(const Receiver& other) : state_(other.state_), seen_(std::make_shared<detail::Seen>()) {
    std::lock_guard lock(state_->mutex);
    seen_->version = other.seen_->version;
    ++state_->receivers;
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  Changed<T> changed() { return Changed<T>(state_, seen_); }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_->version = state_->version;
    return state_->value;
  }

  // Whether the value changed since it was last marked seen; `Closed` once every sender is gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (state_->senders == 0) return std::unexpected(RecvError::Closed);
    return state_->version != seen_->version;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::shared_ptr<detail::Seen> seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wake_all(granted);
  }

  void send(T value) const {
    send_if_modified([&](T& current) {
      current = std::move(value);
      return true;
    });
  }

  // `modify` edits the value under the channel's lock (it must not block) and returns whether it
  // changed it; only then are the receivers woken.
  template <class F>
  bool send_if_modified(F&& modify) const {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (!std::forward<F>(modify)(state_->value)) return false;
    ++state_->version;
    wake_all(granted);
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  Receiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver<T>(state_, state_->version);
  }

 private:
  void wake_all(async::detail::GrantedOps& granted) const {
    while (auto* node = state_->waiters.pop_front()) {
      if (auto op = node->op()->try_grant(node->branch())) {
        static_cast<Changed<T>*>(node)->fill();
        granted.add(std::move(op));
      }
    }
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  state->receivers = 1;
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace sollan_common::async::watch
