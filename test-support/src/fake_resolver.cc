/*
 * Test resolver that answers host lookups from tables filled by add and fail, and records every
 * lookup as host:port for tests to read back. A failure set for a host wins over any addresses it
 * has, and a host in neither table gets a name-not-known error.
 */
#include "ostrel_test_support/fake_resolver.h"

#include <fmt/format.h>

namespace ostrel_test_support {

void FakeResolver::add(std::string host, std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  // A later add for the same host replaces its whole address list.
  answers_[std::move(host)] = std::move(addresses);
}

void FakeResolver::fail(std::string host, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[std::move(host)] = std::move(error);
}

std::expected<std::vector<FakeResolver::SocketAddress>, std::string> FakeResolver::resolve(
    const ostrel_client::resolver::HostPort& target) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so failed and unknown lookups appear too.
  lookups_.push_back(fmt::format("{}:{}", target.host, target.port));
  if (auto failure = failures_.find(target.host); failure != failures_.end())
    return std::unexpected(failure->second);
  auto answer = answers_.find(target.host);
  if (answer == answers_.end())
    return std::unexpected("failed to lookup address information: Name or service not known");
  std::vector<SocketAddress> addresses;
  for (const auto& text : answer->second) {
    // Each stored text becomes an address paired with the requested port.
    addresses.emplace_back(boost::asio::ip::make_address(text), target.port);
  }
  return addresses;
}

std::vector<std::string> FakeResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

}  // namespace ostrel_test_support
