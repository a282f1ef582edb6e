#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <latch>

#include "ostrel_client/auth/iam.h"

namespace ostrel_client::auth::iam {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
}

// Hands out credentials that are always within the refresh margin, so every signing fetches.
class StaleProvider final : public aws::CredentialsProvider {
 public:
  std::atomic<int> calls{0};
  boost::asio::awaitable<aws::CredentialsResult> provide_credentials() override {
    const int call = ++calls;
    co_return aws::Credentials{"AKID" + std::to_string(call), "secret", "token", fixed_now() + 10s};
  }
};

// Signings on several worker threads share the cached credentials: each copies or replaces them under the
// lock, and fetches outside it.
TEST(StsAuthenticatorConcurrency, ParallelSigningsShareTheCache) {
  constexpr int SIGNINGS = 64;
  auto provider = std::make_shared<StaleProvider>();
  const auto environment = aws::Environment::from_map({});
  auto authenticator = std::make_shared<StsAuthenticator>(
      provider, "us-east-1", aws::Credentials{"AKID0", "secret", std::nullopt, fixed_now()},
      aws::ProviderContext{environment, std::make_shared<aws::HttpClient>(environment), fixed_now});
  boost::asio::thread_pool pool(4);
  std::latch done(SIGNINGS);
  std::atomic<int> signed_urls{0};
  for (int i = 0; i < SIGNINGS; ++i) {
    boost::asio::co_spawn(
        pool, authenticator->sign_get_caller_identity(),
        [&](std::exception_ptr error, std::expected<std::string, SigningFailure> url) {
          if (!error && url.has_value() &&
              url->starts_with("https://sts.us-east-1.amazonaws.com/?Action=GetCallerIdentity")) {
            ++signed_urls;
          }
          done.count_down();
        });
  }
  done.wait();
  pool.join();
  EXPECT_EQ(signed_urls.load(), SIGNINGS);
  EXPECT_EQ(provider->calls.load(), SIGNINGS);
}

}  // namespace
}  // namespace ostrel_client::auth::iam
