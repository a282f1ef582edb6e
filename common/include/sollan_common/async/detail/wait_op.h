#pragma once
// The machinery under every wait of the async toolkit: one `WaitOp` per await, over one or several
// branches (`WaiterNode`s) queued in primitives. Exactly one outcome per await: one branch is granted and
// delivered, or the await is cancelled and nothing was consumed.
//
// Op states: Waiting -> Granted(branch) -> Done (delivered)
//            Waiting -> Cancelled -> Done (completed with operation_aborted)
//            Granted(branch) -> Revoked -> Cancelled -> Done (cancelled after the grant: the branch's
//                                                             resource was given back first)
//            Waiting | Cancelled | Granted(branch) -> Granted(operation branch) (an operation branch
//                ended with an outcome: it wins; a grant is given back on the way, through Revoked; a
//                cancellation never takes an operation's outcome away)
// A primitive grants only under its own lock (`try_grant`), which fails once another branch was granted
// or the await was cancelled; so a losing branch never consumes anything. The completion is always posted
// to the awaiting coroutine's executor, never run inline under a primitive's lock; it is posted as a
// continuation of the waking handler, so a worker that wakes a waiter runs it itself once that handler
// returns, instead of waking another worker for it (a round trip then costs fewer thread wake-ups). It
// runs once the nodes are all armed, the outcome is decided and an operation branch, if any, has ended.
// A waker that holds no lock may instead let the waiter run on its own thread before it returns
// (`Wake::Here`, when that thread already runs the waiter's executor): a reply then reaches its requester
// without a thread hop.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace sollan_common::async {

// How a task that a send wakes resumes. `Posted`: its completion is posted to its executor, as a
// continuation of the waking handler. `Here`: on the waking thread, before the send returns, when that
// thread already runs the task's executor (a worker of its pool); posted otherwise. Only a waker that holds
// no lock may wake `Here`: the woken task may take any lock, or wake others in turn.
enum class Wake { Posted, Here };

}  // namespace sollan_common::async

namespace sollan_common::async::detail {

class WaitOp;

// One branch of an await. Events derive from it; the primitive that queues a node guards its links.
class WaiterNode {
 public:
  virtual ~WaiterNode() = default;

  WaitOp* op() const noexcept { return op_; }
  std::size_t branch() const noexcept { return branch_; }

  // Queue the node in its primitive, or grant it at once when the primitive is ready. No lock held.
  virtual void arm() = 0;
  // Undo a grant that was never delivered: give the resource back to the primitive. No lock held; what
  // the grant wrote into the node is read under the primitive's lock, which the granter held.
  virtual void revoke() = 0;
  // Leave the primitive's queue if still queued (always under the primitive's lock). No lock held.
  virtual void detach() = 0;
  // The grant reached the waiter (before it resumes). No lock held.
  virtual void delivered() {}

  // An operation branch starts its operation, after every other branch was armed and none was ready.
  virtual void launch() {}

  // Links of the primitive's waiter queue, guarded by the primitive's lock.
  WaiterNode* prev = nullptr;
  WaiterNode* next = nullptr;
  bool linked = false;

 protected:
  WaiterNode() = default;
  // An event may be moved before it is armed; links and the op are never carried over.
  WaiterNode(const WaiterNode&) noexcept {}
  WaiterNode& operator=(const WaiterNode&) noexcept { return *this; }

 private:
  friend class WaitOp;
  WaitOp* op_ = nullptr;
  std::size_t branch_ = 0;
};

// An intrusive FIFO of waiter nodes; the owner's lock guards it.
class WaiterList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaiterNode* front() const noexcept { return head_; }
  void push_back(WaiterNode& node) noexcept;
  void remove(WaiterNode& node) noexcept;  // no-op when not linked
  WaiterNode* pop_front() noexcept;

 private:
  WaiterNode* head_ = nullptr;
  WaiterNode* tail_ = nullptr;
};

// The shared part of an operation branch: cancels the running operation (thread-safe, idempotent).
class OperationControl {
 public:
  virtual ~OperationControl() = default;
  virtual void request_cancel() noexcept = 0;
};

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  virtual ~WaitOp() = default;

  // Under the primitive's lock: claims the await for `branch`. Null when it was already claimed or
  // cancelled. On success the caller hands the resource to the node, unlinks it, and calls `granted` on
  // the returned op after releasing its lock.
  std::shared_ptr<WaitOp> try_grant(std::size_t branch) noexcept;
  void granted() noexcept { post_finish(shared_from_this()); }
  // As `granted`, but the completion may run on this thread at once (`Wake::Here`).
  void granted_here() noexcept { dispatch_finish(shared_from_this()); }

  // An operation branch (one that runs an awaitable of its own and cannot be withdrawn untouched)
  // started; the await now ends only after `operation_ended`.
  void operation_started(std::shared_ptr<class OperationControl> control, std::size_t branch);
  // Any thread: the operation ended; with an outcome it wins over any grant not yet delivered.
  void operation_ended(bool has_outcome) noexcept;

  bool is_waiting() const noexcept { return state_.load(std::memory_order_acquire) == kWaiting; }
  // The executor of the awaiting coroutine (for timers of a branch).
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Arms the nodes, starting at `first` and wrapping around, until one is granted.
  void start(std::shared_ptr<WaitOp> self, std::span<WaiterNode* const> nodes, std::size_t first);
  // Cancellation from the awaiting coroutine's slot.
  void cancel() noexcept;
  // The runtime shuts down with the await still pending: drop it without completing.
  void abandon() noexcept;

  // Links of the pending-wait registry (guarded by its lock).
  WaitOp* registry_prev = nullptr;
  WaitOp* registry_next = nullptr;

 protected:
  explicit WaitOp(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Posts `finish` on the awaiting coroutine's executor.
  virtual void post_finish(std::shared_ptr<WaitOp> self) = 0;
  // Runs `finish` here when this thread runs the awaiting coroutine's executor, else posts it.
  virtual void dispatch_finish(std::shared_ptr<WaitOp> self) = 0;
  // Clears the cancellation slot and invokes the handler.
  virtual void invoke(boost::system::error_code error, std::size_t branch) = 0;
  virtual void destroy_handler() noexcept = 0;
  virtual void install_cancellation() = 0;
  void finish() noexcept;

 private:
  static constexpr int kWaiting = -1;
  static constexpr int kCancelled = -2;
  static constexpr int kRevoked = -3;
  static constexpr int kDone = -4;

  void complete(int winner) noexcept;

  boost::asio::any_io_executor executor_;
  std::atomic<int> state_{kWaiting};
  std::atomic<bool> armed_{false};
  std::atomic<bool> operation_running_{false};
  std::atomic<int> operation_index_{-1};  // the operation branch, if any: its outcome is never revoked
  std::shared_ptr<class OperationControl> operation_;
  std::size_t operation_branch_ = 0;
  // The awaiting coroutine's own list, in its frame: touched only until the await completes or is
  // abandoned, while that frame waits, as the nodes themselves are.
  std::span<WaiterNode* const> nodes_;
  std::shared_ptr<WaitOp> self_;  // a pending await owns itself until it completes or is abandoned
  class Registry* registry_ = nullptr;
};

template <class Handler>
class WaitOpImpl final : public WaitOp {
 public:
  WaitOpImpl(Handler handler, boost::asio::any_io_executor executor)
      : WaitOp(executor),
        work_(boost::asio::prefer(std::move(executor), boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

 private:
  void post_finish(std::shared_ptr<WaitOp> self) override {
    boost::asio::defer(
        work_, [self = std::move(self)]() mutable { static_cast<WaitOpImpl*>(self.get())->finish(); });
  }

  void dispatch_finish(std::shared_ptr<WaitOp> self) override {
    boost::asio::dispatch(
        work_, [self = std::move(self)]() mutable { static_cast<WaitOpImpl*>(self.get())->finish(); });
  }

  void invoke(boost::system::error_code error, std::size_t branch) override {
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(error, branch);
  }

  void destroy_handler() noexcept override {
    if (slot_.is_connected()) slot_.clear();
    handler_.reset();
  }

  void install_cancellation() override {
    slot_ = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot_.is_connected()) return;
    slot_.template emplace<CancelHandler>(this);
  }

  struct CancelHandler {
    WaitOpImpl* op;
    void operator()(boost::asio::cancellation_type_t) const noexcept { op->cancel(); }
  };

  boost::asio::any_io_executor work_;
  std::optional<Handler> handler_;
  boost::asio::cancellation_slot slot_;
};

// Starts an await over `nodes` that completes with the index of the delivered branch.
template <class Handler>
void start_wait(Handler&& handler, std::span<WaiterNode* const> nodes, std::size_t first) {
  using H = std::decay_t<Handler>;
  auto executor = boost::asio::any_io_executor(
      boost::asio::get_associated_executor(handler, boost::asio::any_io_executor()));
  auto op = std::make_shared<WaitOpImpl<H>>(std::forward<Handler>(handler), std::move(executor));
  WaitOp& raw = *op;
  raw.start(std::move(op), nodes, first);
}

// Ops granted under a primitive's lock, told once the lock is released: declare it before the lock guard.
class GrantedOps {
 public:
  explicit GrantedOps(Wake wake = Wake::Posted) : wake_(wake) {}
  GrantedOps(const GrantedOps&) = delete;
  GrantedOps& operator=(const GrantedOps&) = delete;
  // Most wakes grant one op: it is kept without allocating.
  void add(std::shared_ptr<WaitOp> op) {
    if (!first_) {
      first_ = std::move(op);
    } else {
      more_.push_back(std::move(op));
    }
  }
  ~GrantedOps() {
    if (first_) tell(first_);
    for (auto& op : more_) tell(op);
  }

 private:
  void tell(const std::shared_ptr<WaitOp>& op) const {
    if (wake_ == Wake::Here) {
      op->granted_here();
    } else {
      op->granted();
    }
  }

  Wake wake_;
  std::shared_ptr<WaitOp> first_;
  std::vector<std::shared_ptr<WaitOp>> more_;
};

}  // namespace sollan_common::async::detail
