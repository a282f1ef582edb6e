#include "sollan_common/async/detail/wait_op.h"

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
  ++size_;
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
  --size_;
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
  self_ = std::move(self);
  nodes_.assign(nodes.begin(), nodes.end());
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
  arrive();
}

void WaitOp::arrive() noexcept {
  if (arrivals_.fetch_add(1, std::memory_order_acq_rel) == 1) post_finish(shared_from_this());
}

void WaitOp::cancel() noexcept {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kWaiting) {
      if (state_.compare_exchange_weak(state, kCancelled, std::memory_order_acq_rel)) {
        arrive();
        return;
      }
    } else if (state >= 0) {
      if (state_.compare_exchange_weak(state, kRevoked, std::memory_order_acq_rel)) {
        nodes_[static_cast<std::size_t>(state)]->revoke();
        state_.store(kCancelled, std::memory_order_release);
        post_finish(shared_from_this());
        return;
      }
    } else {
      return;
    }
  }
}

void WaitOp::finish() noexcept {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state >= 0 || state == kCancelled) {
      if (state_.compare_exchange_weak(state, kDone, std::memory_order_acq_rel)) {
        complete(state);
        return;
      }
    } else {
      // Revoked: the canceller posts the completion once the resource is back. Done: completed already.
      return;
    }
  }
}

void WaitOp::complete(int winner) noexcept {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (static_cast<int>(i) != winner) nodes_[i]->detach();
  }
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
  auto keep = std::move(self_);
  destroy_handler();
}

}  // namespace sollan_common::async::detail
