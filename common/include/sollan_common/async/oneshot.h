#pragma once
// A channel for exactly one value from one task to another: a request's reply, a permit handed to a
// queued waiter. `oneshot::channel<T>()` makes the two ends; each end is owned by one task.
//
// Sender:   send(value) delivers the value, or gives it back when the receiver is gone (so the sender can
//           undo it); a sender destroyed without sending closes the channel. A sender sends at most once.
//           `send(value, Wake::Here)` may run the receiving task on the sender's thread before it returns
//           (see `Wake`): only for a sender that holds no lock.
// Receiver: recv() is the event to await: the value, or `RecvError::Closed` when the sender went away
//           without sending. A cancelled receive leaves the value in the channel for a later receive.
//           Destroying the receiver destroys a value sent but not received.
// States: Empty -> Sent (value waits) -> Received; Empty -> Closed (sender gone); Receiver gone at any time.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sollan_common/async/detail/wait_op.h"
#include "sollan_common/panic.h"

namespace sollan_common::async::oneshot {

enum class RecvError { Closed };
enum class TryRecvError { Empty, Closed };

void debug_fmt(std::string& out, RecvError error);
void debug_fmt(std::string& out, TryRecvError error);

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;  // false once the sender sent or went away
  bool receiver_alive = true;
  async::detail::WaiterList waiters;  // at most the receiver's one pending receive
};
}  // namespace detail

template <class T>
class Recv final : public async::detail::WaiterNode {
 public:
  using result_type = std::expected<T, RecvError>;
  explicit Recv(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Recv(Recv&& other) noexcept : WaiterNode(other), state_(std::move(other.state_)) {}

  result_type take() { return std::move(*result_); }

  // The value, or the closed channel, if either is there now.
  std::optional<result_type> try_now() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      std::optional<result_type> now(std::in_place, std::move(*state_->value));
      state_->value.reset();
      return now;
    }
    if (!state_->sender_alive) return result_type(std::unexpected(RecvError::Closed));
    return std::nullopt;
  }

 private:
  template <class>
  friend class Sender;

  void arm() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (state_->value || !state_->sender_alive) {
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
    if (result_ && result_->has_value()) state_->value.emplace(std::move(**result_));
    result_.reset();
  }

  void detach() override {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(*this);
  }

  // Under the lock, once granted.
  void fill() {
    if (state_->value) {
      result_.emplace(std::move(*state_->value));
      state_->value.reset();
    } else {
      result_.emplace(std::unexpected(RecvError::Closed));
    }
  }

  std::shared_ptr<detail::State<T>> state_;
  std::optional<result_type> result_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // The value is given back when the receiver is gone. Panics when this sender already sent.
  std::expected<void, T> send(T value, Wake resume = Wake::Posted) {
    if (!state_) panic("oneshot sender used after it sent");
    auto state = std::move(state_);
    async::detail::GrantedOps granted(resume);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    wake(*state, granted);
    return {};
  }

  // True when the receiver is gone: a send would give its value back.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    async::detail::GrantedOps granted;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    wake(*state, granted);
  }

  static void wake(detail::State<T>& state, async::detail::GrantedOps& granted) {
    while (auto* node = state.waiters.pop_front()) {
      if (auto op = node->op()->try_grant(node->branch())) {
        static_cast<Recv<T>*>(node)->fill();
        granted.add(std::move(op));
        return;
      }
    }
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  Recv<T> recv() { return Recv<T>(state_); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return std::unexpected(state_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
  }

 private:
  void close() {
    if (!state_) return;
    std::optional<T> unreceived;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      unreceived = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
    // `unreceived` is destroyed here, outside the lock: its destructor may take other locks.
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sollan_common::async::oneshot
