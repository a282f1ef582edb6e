#include "sollan_common/async/detail/wait_op.h"

#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>

namespace sollan_common::async::detail {

void WaiterList::push_back(WaiterNode& node) noexcept {
  node.prev = tail_;
  node.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
  node.linked = true;
}

void WaiterList::remove(WaiterNode& node) noexcept {
  if (!node.linked) return;
  if (node.prev != nullptr) {
    node.prev->next = node.next;
  } else {
    head_ = node.next;
  }
  if (node.next != nullptr) {
    node.next->prev = node.prev;
  } else {
    tail_ = node.prev;
  }
  node.prev = nullptr;
  node.next = nullptr;
  node.linked = false;
}

WaiterNode* WaiterList::pop_front() noexcept {
  WaiterNode* node = head_;
  if (node != nullptr) remove(*node);
  return node;
}

// Every pending await of one execution context. When the context shuts down with awaits still pending
// (tasks waiting for ever when the runtime is dropped), they are dropped here, which frees their
// coroutines as the context frees its own pending operations.
class Registry final : public boost::asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline boost::asio::execution_context::id id;

  explicit Registry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(WaitOp& op) {
    std::lock_guard lock(mutex_);
    op.registry_prev = nullptr;
    op.registry_next = head_;
    if (head_ != nullptr) head_->registry_prev = &op;
    head_ = &op;
  }

  void remove(WaitOp& op) {
    std::lock_guard lock(mutex_);
    unlink(op);
  }

 private:
  void unlink(WaitOp& op) {
    if (op.registry_prev != nullptr) {
      op.registry_prev->registry_next = op.registry_next;
    } else if (head_ == &op) {
      head_ = op.registry_next;
    }
    if (op.registry_next != nullptr) op.registry_next->registry_prev = op.registry_prev;
    op.registry_prev = nullptr;
    op.registry_next = nullptr;
  }

  void shutdown() override {
    for (;;) {
      WaitOp* op;
      {
        std::lock_guard lock(mutex_);
        op = head_;
        if (op == nullptr) return;
        unlink(*op);
      }
      op->abandon();
    }
  }

  std::mutex mutex_;
  WaitOp* head_ = nullptr;
};

std::shared_ptr<WaitOp> WaitOp::try_grant(std::size_t branch) noexcept {
  int expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, static_cast<int>(branch), std::memory_order_acq_rel)) {
    return nullptr;
  }
  return shared_from_this();
}

void WaitOp::start(std::shared_ptr<WaitOp> self, std::span<WaiterNode* const> nodes, std::size_t first) {
  self_ = self;
  nodes_ = nodes;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i]->op_ = this;
    nodes_[i]->branch_ = i;
  }
  auto& context = boost::asio::query(executor(), boost::asio::execution::context);
  registry_ = &boost::asio::use_service<Registry>(context);
  registry_->add(*this);
  install_cancellation();
  for (std::size_t k = 0; k < nodes_.size() && is_waiting(); ++k) {
    nodes_[(first + k) % nodes_.size()]->arm();
  }
  for (std::size_t k = 0; k < nodes_.size() && is_waiting(); ++k) {
    nodes_[(first + k) % nodes_.size()]->launch();
  }
  armed_.store(true, std::memory_order_seq_cst);
  if (!is_waiting()) post_finish(std::move(self));
}

void WaitOp::operation_started(std::shared_ptr<OperationControl> control, std::size_t branch) {
  operation_ = std::move(control);
  operation_branch_ = branch;
  operation_index_.store(static_cast<int>(branch), std::memory_order_seq_cst);
  operation_running_.store(true, std::memory_order_seq_cst);
}

void WaitOp::operation_ended(bool has_outcome) noexcept {
  // The outcome is claimed before the operation counts as ended: until then no completion can run.
  int mine = static_cast<int>(operation_branch_);
  int state = state_.load(std::memory_order_acquire);
  while (has_outcome) {
    if (state == kWaiting || state == kCancelled) {
      if (state_.compare_exchange_weak(state, mine, std::memory_order_acq_rel)) break;
    } else if (state >= 0 && state != mine) {
      if (state_.compare_exchange_weak(state, kRevoked, std::memory_order_acq_rel)) {
        nodes_[static_cast<std::size_t>(state)]->revoke();
        state_.store(mine, std::memory_order_release);
        break;
      }
    } else if (state == kRevoked) {
      // A cancellation is giving a grant back; it ends in Cancelled at once.
      std::this_thread::yield();
      state = state_.load(std::memory_order_acquire);
    } else {
      break;
    }
  }
  operation_running_.store(false, std::memory_order_seq_cst);
  post_finish(shared_from_this());
}

void WaitOp::cancel() noexcept {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kWaiting) {
      if (state_.compare_exchange_weak(state, kCancelled, std::memory_order_acq_rel)) break;
    } else if (state >= 0) {
      // An operation's outcome cannot be given back: it is delivered despite the cancellation.
      if (state == operation_index_.load(std::memory_order_seq_cst)) return;
      if (state_.compare_exchange_weak(state, kRevoked, std::memory_order_acq_rel)) {
        nodes_[static_cast<std::size_t>(state)]->revoke();
        state_.store(kCancelled, std::memory_order_release);
        break;
      }
    } else {
      return;
    }
  }
  post_finish(shared_from_this());
}

void WaitOp::finish() noexcept {
  // Every event that may let the await end posts this; it completes only when all conditions hold.
  if (!armed_.load(std::memory_order_seq_cst)) return;
  int state = state_.load(std::memory_order_acquire);
  if (operation_running_.load(std::memory_order_seq_cst)) {
    if (state != kWaiting && state != kRevoked) operation_->request_cancel();
    return;
  }
  for (;;) {
    if (state >= 0 || state == kCancelled) {
      if (state_.compare_exchange_weak(state, kDone, std::memory_order_acq_rel)) {
        complete(state);
        return;
      }
    } else {
      // Waiting, or Revoked (the canceller posts again once the resource is back), or Done already.
      return;
    }
  }
}

void WaitOp::complete(int winner) noexcept {
  // Detaching the winner too takes its primitive's lock, under which the granter filled it in: so what
  // the grant wrote is visible here, even when the decision was observed before the filling ended.
  for (WaiterNode* node : nodes_) node->detach();
  if (winner >= 0) nodes_[static_cast<std::size_t>(winner)]->delivered();
  registry_->remove(*this);
  auto keep = std::move(self_);
  if (winner >= 0) {
    invoke({}, static_cast<std::size_t>(winner));
  } else {
    invoke(boost::asio::error::operation_aborted, 0);
  }
}

void WaitOp::abandon() noexcept {
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kDone) return;
  for (WaiterNode* node : nodes_) node->detach();
  operation_.reset();
  auto keep = std::move(self_);
  destroy_handler();
}

}  // namespace sollan_common::async::detail
