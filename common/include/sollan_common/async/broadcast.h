#pragma once
// A bounded many-to-many channel where every receiver gets its own copy of every value (endpoint-change
// notices). The channel keeps the last `capacity` values; a receiver that falls further behind loses the
// oldest ones and learns how many on its next receive (`Lagged`), then continues from the oldest kept.
// `broadcast::channel<T>(capacity)` makes a sender and a first receiver; `subscribe` adds receivers that
// see only values sent after they joined. Both ends are copyable handles; each copy of a receiver has
// its own position, starting where the original stood.
//
// Sender:   send(value) stores a copy for every receiver and returns how many there are; with none, the
//           value is given back. len() counts the kept values that some receiver has not taken yet.
// Receiver: recv() is the event to await: the next value, `Lagged(n)` after n lost values, or `Closed`
//           once every sender is gone and all kept values were taken. A cancelled receive takes nothing.
// A kept value: sent (counted for every receiver) -> taken by each -> freed when the last one took it, or
// overwritten by the value sent `capacity` later.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/async/detail/wait_op.h"
#include "sollan_common/panic.h"

namespace sollan_common::async::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged, Empty };
  Kind kind;
  std::uint64_t skipped = 0;  // Lagged: how many values were lost
  bool operator==(const RecvError&) const = default;
};
// "Closed", "Lagged(3)", "Empty".
void debug_fmt(std::string& out, const RecvError& error);

namespace detail {

template <class T>
struct State {
  struct Slot {
    std::optional<T> value;
    std::uint64_t seq = 0;
    std::size_t remaining = 0;  // receivers that have yet to take this value
  };

  explicit State(std::size_t capacity) : slots(capacity) {}

  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }

  // Under the lock: the receiver at `*position` takes its next value, if there is one to report.
  std::optional<std::expected<T, RecvError>> take(std::uint64_t& position) {
    if (position < oldest()) {
      std::uint64_t skipped = oldest() - position;
      position = oldest();
      return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (position < tail) {
      Slot& kept = slot(position++);
      T value = *kept.value;
      if (--kept.remaining == 0) kept.value.reset();
      return value;
    }
    if (senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::nullopt;
  }

  // Under the lock: a receiver at `position` joins (+1) or leaves (-1) the counts of the kept values.
  void count_receiver(std::uint64_t position, int delta) {
    for (std::uint64_t seq = std::max(position, oldest()); seq < tail; ++seq) {
      Slot& kept = slot(seq);
      kept.remaining = static_cast<std::size_t>(static_cast<long long>(kept.remaining) + delta);
      if (kept.remaining == 0) kept.value.reset();
    }
  }

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next value
  std::size_t senders = 0;
  std::size_t receivers = 0;
  async::detail::WaiterList waiters;
};

// A receiver's position, shared with its pending receive; guarded by the channel's lock.
struct Position {
  std::uint64_t next = 0;
};

}  // namespace detail

template <class T>
class Recv final : public async::detail::WaiterNode {
 public:
  using result_type = std::expected<T, RecvError>;
  Recv(std::shared_ptr<detail::State<T>> state, std::shared_ptr<detail::Position> position)
      : state_(std::move(state)), position_(std::move(position)) {}
  Recv(Recv&& other) noexcept
      : WaiterNode(other), state_(std::move(other.state_)), position_(std::move(other.position_)) {}

  result_type take() { return std::move(*result_); }

 private:
  template <class>
  friend class Sender;

  void arm() override {
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (fill_if_ready()) {
      if (auto op = this->op()->try_grant(branch())) {
        granted.add(std::move(op));
      } else {
        undo();
      }
      return;
    }
    state_->waiters.push_back(*this);
  }

  void revoke() override {
    std::lock_guard lock(state_->mutex);
    undo();
  }

  void detach() override {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(*this);
  }

  // Under the lock.
  bool fill_if_ready() {
    before_ = position_->next;
    result_ = state_->take(position_->next);
    return result_.has_value();
  }

  // Under the lock: put the receiver back where it stood; a value taken goes back into its slot.
  void undo() {
    if (result_ && result_->has_value() && before_ >= state_->oldest()) {
      auto& kept = state_->slot(before_);
      if (!kept.value) kept.value.emplace(std::move(**result_));
      ++kept.remaining;
    }
    position_->next = before_;
    result_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
  std::shared_ptr<detail::Position> position_;
  std::uint64_t before_ = 0;
  std::optional<result_type> result_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t position)
      : state_(std::move(state)), position_(std::make_shared<detail::Position>(position)) {}
  Receiver(const Receiver& other) : state_(other.state_), position_(std::make_shared<detail::Position>()) {
    std::lock_guard lock(state_->mutex);
    position_->next = other.position_->next;
    ++state_->receivers;
    state_->count_receiver(position_->next, +1);
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(position_, other.position_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    state_->count_receiver(position_->next, -1);
  }

  Recv<T> recv() { return Recv<T>(state_, position_); }

  // `Empty` when nothing new has been sent.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto taken = state_->take(position_->next)) return std::move(*taken);
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::shared_ptr<detail::Position> position_;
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

  // The number of receivers that will see the value; the value back when there are none.
  std::expected<std::size_t, T> send(T value) const {
    std::optional<T> overwritten;
    async::detail::GrantedOps granted;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(std::move(value));
    auto& kept = state_->slot(state_->tail);
    overwritten = std::move(kept.value);
    kept.value.emplace(std::move(value));
    kept.seq = state_->tail++;
    kept.remaining = state_->receivers;
    wake_all(granted);
    return state_->receivers;
  }

  // Kept values that at least one receiver has not taken yet.
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (std::uint64_t seq = state_->oldest(); seq < state_->tail; ++seq) {
      if (state_->slot(seq).remaining > 0) ++count;
    }
    return count;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  Receiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver<T>(state_, state_->tail);
  }

 private:
  void wake_all(async::detail::GrantedOps& granted) const {
    async::detail::WaiterList still_waiting;
    while (auto* node = state_->waiters.pop_front()) {
      auto& recv = static_cast<Recv<T>&>(*node);
      if (!recv.fill_if_ready()) {
        still_waiting.push_back(*node);
      } else if (auto op = node->op()->try_grant(node->branch())) {
        granted.add(std::move(op));
      } else {
        recv.undo();
      }
    }
    while (auto* node = still_waiting.pop_front()) state_->waiters.push_back(*node);
  }

  std::shared_ptr<detail::State<T>> state_;
};

// Panics when `capacity` is 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("broadcast channel capacity cannot be zero");
  auto state = std::make_shared<detail::State<T>>(capacity);
  state->senders = 1;
  state->receivers = 1;
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace sollan_common::async::broadcast
