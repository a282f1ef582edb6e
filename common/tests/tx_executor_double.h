#pragma once
// An executor double for the transaction processors: it records the batches it is given, and fails or
// holds a batch that carries chosen operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sollan_common/async/notify.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/panic.h"
#include "tx_doubles.h"

namespace sollan_common::tx::doubles {

// Shared by the executors of one test: the batches they were given, and how batches end.
struct ExecutionControl {
  struct Batch {
    std::size_t processor;
    std::uint64_t number;
    std::vector<std::vector<int>> transactions;  // the operations of each transaction, in batch order
  };

  std::mutex mutex;
  std::vector<Batch> batches;  // in the order they started
  std::set<int> failing;       // a batch carrying one of these operations reports failure
  std::set<int> held;          // a batch carrying one of these waits for `release` first
  std::set<int> panicking;     // a batch carrying one of these panics (after any hold)
  async::Notify release;

  std::vector<Batch> started() {
    std::lock_guard lock(mutex);
    return batches;
  }

  // The operations of every started batch, flattened in start order.
  std::vector<int> started_operations() {
    std::vector<int> operations;
    for (const Batch& batch : started()) {
      for (const auto& transaction : batch.transactions) {
        operations.insert(operations.end(), transaction.begin(), transaction.end());
      }
    }
    return operations;
  }
};

class FakeExecutor {
 public:
  using Transaction = FakeCommands;

  FakeExecutor(std::shared_ptr<ExecutionControl> control, std::size_t processor)
      : control_(std::move(control)), processor_(processor) {}

  boost::asio::awaitable<bool> execute(std::vector<FakeCommands> batch, std::uint64_t number) const {
    const std::shared_ptr<ExecutionControl> control = control_;
    bool hold = false;
    bool fail = false;
    bool stop = false;
    {
      std::lock_guard lock(control->mutex);
      ExecutionControl::Batch& record = control->batches.emplace_back();
      record.processor = processor_;
      record.number = number;
      for (const FakeCommands& commands : batch) {
        record.transactions.push_back(commands.operations);
        for (const int operation : commands.operations) {
          hold = hold || control->held.contains(operation);
          fail = fail || control->failing.contains(operation);
          stop = stop || control->panicking.contains(operation);
        }
      }
    }
    if (hold) co_await async::wait(control->release.notified());
    if (stop) panic("executor invariant broken in batch {}", number);
    co_return fail;
  }

 private:
  std::shared_ptr<ExecutionControl> control_;
  std::size_t processor_;
};

inline std::vector<FakeExecutor> make_executors(const std::shared_ptr<ExecutionControl>& control,
                                                std::size_t count) {
  std::vector<FakeExecutor> executors;
  for (std::size_t id = 0; id < count; ++id) executors.emplace_back(control, id);
  return executors;
}

}  // namespace sollan_common::tx::doubles
