#pragma once
// An identity signer for tests: hands out scripted URLs or failures and counts how often it was asked.

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <string>

#include "ostrel_client/auth/identity.h"

namespace ostrel_test_support {

class FakeIdentitySigner final : public ostrel_client::auth::IdentitySigner {
 public:
  using Result = std::expected<std::string, ostrel_client::auth::SigningFailure>;

  explicit FakeIdentitySigner(std::string region = "us-east-1") : region_(std::move(region)) {}

  // Answers in order; once they are used up, every signing gives "https://sts.test/?signed=<n>".
  void enqueue(Result result);

  boost::asio::awaitable<Result> sign_get_caller_identity() override;
  std::string get_region() const override { return region_; }

  int signings() const { return signings_.load(); }

 private:
  std::string region_;
  std::mutex mutex_;
  std::deque<Result> results_;
  std::atomic<int> signings_{0};
};

}  // namespace ostrel_test_support
