/*
 * Test signer that hands out queued results in order and, once the queue is empty, makes a
 * distinct signed URL from a running count of calls.
 */
#include "ostrel_test_support/fake_identity_signer.h"

#include <fmt/format.h>

namespace ostrel_test_support {

void FakeIdentitySigner::enqueue(Result result) {
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(result));
}

boost::asio::awaitable<FakeIdentitySigner::Result> FakeIdentitySigner::sign_get_caller_identity() {
  // Counted on every call, including ones answered from the queue.
  const int number = ++signings_;
  std::lock_guard lock(mutex_);
  if (results_.empty()) co_return fmt::format("https://sts.test/?signed={}", number);
  Result result = std::move(results_.front());
  results_.pop_front();
  co_return result;
}

}  // namespace ostrel_test_support
