#pragma once
// Multi-producer, single-consumer queues between tasks: bounded (`mpsc::channel<T>(capacity)`, senders
// wait for room in arrival order) and unbounded (`mpsc::unbounded_channel<T>()`, sending never waits).
// Senders are copyable handles; the channel closes for the receiver when the last one is gone, after the
// values already queued. The receiver is owned by one task; when it goes, queued values are destroyed
// and sends give their values back.
//
// Sender (bounded): reserve() is the event to await: a `SendPermit` holding one slot, whose send() never
//           waits (race the reserve against a deadline without losing the value); send(value) awaits
//           room and sends; try_send(value, wake) sends only if there is room now, waking a waiting
//           receiver as `wake` says (wait_op.h).
// UnboundedSender:  send(value) never waits.
// Receiver: recv() is the event to await: the next value, or none once the channel is closed and empty.
//           A cancelled receive takes nothing: a value granted to it goes back to the head of the queue.
// Channel states: open -> closed for the receiver (every sender gone; queued values still arrive) or
// closed for senders (receiver gone; queued values destroyed).
// A slot stays taken until the value in it reaches the receiving task, so the queue never holds more
// than `capacity` values, even while a cancelled receive puts one back.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/async/detail/wait_op.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/panic.h"

namespace sollan_common::async::mpsc {

enum class SendError { Closed };
enum class TryRecvError { Empty, Disconnected };
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

void debug_fmt(std::string& out, SendError error);
void debug_fmt(std::string& out, TryRecvError error);

template <class T>
class SendPermit;

namespace detail {

template <class T>
struct State {
  explicit State(std::optional<std::size_t> capacity) : capacity(capacity) {}

  bool has_room() const { return !capacity || queue.size() + reserved + in_delivery < *capacity; }

  // Under the lock: serve waiting reservations in arrival order while there is room (or the receiver
  // is gone: they then learn the channel is closed).
  void hand_out(async::detail::GrantedOps& granted);
  // Under the lock: a queued value goes to a waiting receive.
  void wake_receiver(async::detail::GrantedOps& granted);

  std::mutex mutex;
  std::deque<T> queue;
  std::optional<std::size_t> capacity;
  std::size_t reserved = 0;     // slots held by send permits
  std::size_t in_delivery = 0;  // slots of values granted to a receive that has not resumed yet
  std::size_t senders = 1;
  bool receiver_alive = true;
  async::detail::WaiterList receivers;  // at most the receiver's one pending receive
  async::detail::WaiterList reservers;
};

}  // namespace detail

template <class T>
class Recv final : public async::detail::WaiterNode {
 public:
  using result_type = std::optional<T>;
  explicit Recv(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Recv(Recv&& other) noexcept : WaiterNode(other), state_(std::move(other.state_)) {}

  result_type take() { return std::move(result_); }

  // The next value, or none for a closed and empty channel, if either is there now.
  std::optional<result_type> try_now() {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      std::optional<result_type> now(std::in_place, std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->hand_out(granted);
      return now;
    }
    if (state_->senders == 0) return std::optional<result_type>(std::in_place);
    return std::nullopt;
  }

 private:
  friend struct detail::State<T>;

  void arm() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || state_->senders == 0) {
      if (auto op = this->op()->try_grant(branch())) {
        fill();
        granted.add(std::move(op));
      }
      return;
    }
    state_->receivers.push_back(*this);
  }

  void revoke() override {
    std::lock_guard lock(state_->mutex);
    if (!result_) return;
    state_->queue.push_front(std::move(*result_));
    result_.reset();
    if (state_->capacity) --state_->in_delivery;
  }

  void detach() override {
    std::lock_guard lock(state_->mutex);
    state_->receivers.remove(*this);
  }

  void delivered() override {
    if (!result_ || !state_->capacity) return;
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    --state_->in_delivery;
    state_->hand_out(granted);
  }

  // Under the lock, once granted.
  void fill() {
    if (state_->queue.empty()) return;  // closed and empty: none
    result_.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    if (state_->capacity) ++state_->in_delivery;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::optional<T> result_;
};

template <class T>
class Reserve final : public async::detail::WaiterNode {
 public:
  using result_type = std::expected<SendPermit<T>, SendError>;
  explicit Reserve(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Reserve(Reserve&& other) noexcept : WaiterNode(other), state_(std::move(other.state_)) {}

  result_type take() {
    if (!open_) return std::unexpected(SendError::Closed);
    return SendPermit<T>(state_);
  }

 private:
  friend struct detail::State<T>;

  void arm() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || (state_->reservers.empty() && state_->has_room())) {
      if (auto op = this->op()->try_grant(branch())) {
        fill();
        granted.add(std::move(op));
      }
      return;
    }
    state_->reservers.push_back(*this);
  }

  void revoke() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);  // also orders the read of what the grant wrote
    if (!open_) return;
    --state_->reserved;
    open_ = false;
    state_->hand_out(granted);
  }

  void detach() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (!linked) return;
    bool was_front = state_->reservers.front() == this;
    state_->reservers.remove(*this);
    if (was_front) state_->hand_out(granted);
  }

  // Under the lock, once granted.
  void fill() {
    open_ = state_->receiver_alive;
    if (open_) ++state_->reserved;
  }

  std::shared_ptr<detail::State<T>> state_;
  bool open_ = false;
};

template <class T>
void detail::State<T>::hand_out(async::detail::GrantedOps& granted) {
  while (auto* node = reservers.front()) {
    if (node->op()->is_waiting() && receiver_alive && !has_room()) return;
    reservers.remove(*node);
    if (auto op = node->op()->try_grant(node->branch())) {
      static_cast<Reserve<T>*>(node)->fill();
      granted.add(std::move(op));
    }
  }
}

template <class T>
void detail::State<T>::wake_receiver(async::detail::GrantedOps& granted) {
  while (auto* node = receivers.pop_front()) {
    if (auto op = node->op()->try_grant(node->branch())) {
      static_cast<Recv<T>*>(node)->fill();
      granted.add(std::move(op));
      return;
    }
  }
}

// One reserved slot of a bounded channel; returned to the channel when destroyed unused.
template <class T>
class SendPermit {
 public:
  SendPermit(SendPermit&&) noexcept = default;
  SendPermit& operator=(SendPermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SendPermit() { release(); }

  // Uses the slot. If the receiver went away meanwhile, the value is destroyed.
  void send(T value) && {
    auto state = std::move(state_);
    if (!state) panic("send permit used twice");
    std::optional<T> undelivered;
    async::detail::GrantedOps granted;
    std::lock_guard lock(state->mutex);
    --state->reserved;
    if (!state->receiver_alive) {
      undelivered.emplace(std::move(value));
      return;
    }
    state->queue.push_back(std::move(value));
    state->wake_receiver(granted);
  }

 private:
  friend class Reserve<T>;
  explicit SendPermit(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    async::detail::GrantedOps granted;
    std::lock_guard lock(state->mutex);
    --state->reserved;
    state->hand_out(granted);
  }

  std::shared_ptr<detail::State<T>> state_;
};

namespace detail {

// The sender count both kinds of sender keep.
template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_receiver(granted);
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 protected:
  std::shared_ptr<State<T>> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  Reserve<T> reserve() const { return Reserve<T>(this->state_); }

  // Waits for room; the value comes back when the receiver is gone. Cancelling the wait drops the value.
  boost::asio::awaitable<std::expected<void, T>> send(T value) const {
    auto permit = co_await wait(reserve());
    if (!permit) co_return std::unexpected(std::move(value));
    std::move(*permit).send(std::move(value));
    co_return std::expected<void, T>{};
  }

  std::expected<void, TrySendError<T>> try_send(T value, Wake resume = Wake::Posted) const {
    using Error = TrySendError<T>;
    async::detail::GrantedOps granted(resume);
    std::lock_guard lock(this->state_->mutex);
    if (!this->state_->receiver_alive) return std::unexpected(Error{Error::Kind::Closed, std::move(value)});
    if (!this->state_->reservers.empty() || !this->state_->has_room()) {
      return std::unexpected(Error{Error::Kind::Full, std::move(value)});
    }
    this->state_->queue.push_back(std::move(value));
    this->state_->wake_receiver(granted);
    return {};
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // The value comes back when the receiver is gone.
  std::expected<void, T> send(T value) const {
    async::detail::GrantedOps granted;
    std::lock_guard lock(this->state_->mutex);
    if (!this->state_->receiver_alive) return std::unexpected(std::move(value));
    this->state_->queue.push_back(std::move(value));
    this->state_->wake_receiver(granted);
    return {};
  }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->hand_out(granted);  // waiting senders learn the channel is closed
  }

  Recv<T> recv() { return Recv<T>(state_); }

  std::expected<T, TryRecvError> try_recv() {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->hand_out(granted);
    return value;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

// Panics when `capacity` is 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("mpsc channel capacity cannot be zero");
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::State<T>>(std::nullopt);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace sollan_common::async::mpsc
