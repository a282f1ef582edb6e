/*
 * Implements an async congestion window: a mutex-guarded state, bounded by min and max window
 * sizes, admits permits, queues waiters as oneshot senders when full, and resizes itself from
 * reported outcomes. acquire_permit either admits at once or parks on a oneshot receiver. Each
 * CongestionWindowPermit ends in exactly one outcome, through note_success, note_failure, or its
 * destructor as a failure. report applies that outcome and then hands permits to queued waiters.
 * Copies of a window share one state through shared_ptr, so permits can outlive the copy that
 * issued them.
 */
#include "sollan_common/network/congestion.h"

#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::network {
namespace {
constexpr std::string_view kLogTarget = "sollan_common::network::congestion";
}  // namespace

// State shared by every copy of one window; the mutex serialises admission, queuing, outcomes and
// hand-out.
struct DynamicAsyncCongestionWindow::Shared {
  explicit Shared(std::uint32_t min_window, std::uint32_t max_window) : state(min_window, max_window) {}
  sync::Mutex<DynamicCongestionWindowState<async::oneshot::Sender<CongestionWindowPermit>>> state;
};

// Rejects zero bounds and inverted bounds; equal bounds give a fixed window. Example: (1, 1)
// passes, while (4, 2) fails the third check.
std::expected<void, std::string> check_window_bounds(std::uint32_t min_window, std::uint32_t max_window) {
  if (min_window == 0) return std::unexpected("min_window must be greater than 0");
  if (max_window == 0) return std::unexpected("max_window must be greater than 0");
  if (max_window < min_window) return std::unexpected("min_window must be less than or equal to max_window");
  return {};
}

std::string window_debug_form(std::string_view name, std::uint32_t min_window, std::uint32_t max_window) {
  return fmt::format("DynamicAsyncCongestionWindow[{}, ({}, {})]", name, min_window, max_window);
}

DynamicAsyncCongestionWindow::DynamicAsyncCongestionWindow(std::string name, std::shared_ptr<Shared> shared,
                                                           std::uint32_t min_window, std::uint32_t max_window)
    : name_(std::move(name)), shared_(std::move(shared)), min_window_(min_window), max_window_(max_window) {}

// The only checked way to build a window; the constructor itself trusts its bounds.
std::expected<DynamicAsyncCongestionWindow, std::string> DynamicAsyncCongestionWindow::create(
    std::string name, std::uint32_t min_window, std::uint32_t max_window) {
  if (auto checked = check_window_bounds(min_window, max_window); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return DynamicAsyncCongestionWindow(std::move(name), std::make_shared<Shared>(min_window, max_window),
                                      min_window, max_window);
}

boost::asio::awaitable<CongestionWindowPermit> DynamicAsyncCongestionWindow::acquire_permit() const {
  const DynamicAsyncCongestionWindow self = *this;  // the caller's copy may go while this waits
  std::optional<async::oneshot::Receiver<CongestionWindowPermit>> receiver;
  {
    // Admitting or queuing happens under one lock, so report cannot hand out a permit between the
    // check and the enqueue and leave this waiter unseen. The lock is released at the end of the
    // block, before the await, so report can run and send.
    auto state = self.shared_->state.lock();
    // Admitted at once: the permit is returned without queuing.
    if (state->try_admit()) co_return CongestionWindowPermit(self);
    auto [sender, waiting] = async::oneshot::channel<CongestionWindowPermit>();
    state->enqueue(std::move(sender));
    OSTREL_LOG_TRACE(kLogTarget, "[{}] Waiting for permit, window state: {}", self.name_, debug::dbg(*state));
    receiver.emplace(std::move(waiting));
  }
  // Suspends with no lock held until report sends a permit through the queued sender.
  auto permit = co_await async::wait(receiver->recv());
  // Senders leave the queue only by sending, and the queue lives as long as this window copy.
  if (!permit) panic("congestion window {} closed a waiter without a permit", self.name_);
  co_return std::move(*permit);
}

std::uint32_t DynamicAsyncCongestionWindow::get_congestion_window() const {
  // The value can change as soon as the lock is dropped.
  return shared_->state.lock()->current_window();
}

// Called once per permit through complete. The outcome is applied first, so the new window size
// governs which waiters hand_out releases. Each released waiter gets a fresh permit built from
// this window copy.
void DynamicAsyncCongestionWindow::report(bool success) const {
  auto state = shared_->state.lock();
  state->note_outcome(success);
  state->hand_out([&] { return CongestionWindowPermit(*this); },
                  [&](CongestionWindowPermit refused) {
                    OSTREL_LOG_ERROR(kLogTarget,
                                     "{} failed to send permit to waiter, unexpected dropped receiver",
                                     debug::dbg(*this));
                    refused.completed_ = true;  // cancelled: it was never counted
                  });
}

// A permit destroyed without an outcome counts as a failure.
CongestionWindowPermit::~CongestionWindowPermit() {
  drop();
}

// Any outcome this permit still owes is settled as a failure before it takes over the other's. The
// moved-from permit is marked completed, so only one of the two ever reports.
CongestionWindowPermit& CongestionWindowPermit::operator=(CongestionWindowPermit&& other) noexcept {
  if (this != &other) {
    drop();
    window_ = other.window_;
    completed_ = std::exchange(other.completed_, true);
  }
  return *this;
}

// Does nothing once an outcome is recorded; otherwise reports a failure.
void CongestionWindowPermit::drop() noexcept {
  if (completed_) return;
  // A Panic thrown while reporting cannot leave this noexcept function, so it is logged and the
  // process aborts through fatal.
  try {
    complete(false);
  } catch (const Panic& error) {
    fatal(kLogTarget, error.what());
  }
}

// Rvalue-qualified, so the caller must give up the permit with std::move to record an outcome; the
// destructor then finds it completed.
void CongestionWindowPermit::note_success() && {
  complete(true);
}
void CongestionWindowPermit::note_failure() && {
  complete(false);
}

void CongestionWindowPermit::complete(bool success) {
  if (completed_) panic("congestion window permit completed twice");
  // The flag is set before report runs, so nothing report triggers can complete this permit a
  // second time.
  completed_ = true;
  window_.report(success);
}

}  // namespace sollan_common::network
