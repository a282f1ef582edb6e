#pragma once
// A host-name resolver for tests: answers from a table instead of DNS and records every lookup, so that
// code which resolves names runs offline and tests can see what was asked.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel_client/resolver.h"

namespace ostrel_test_support {

class FakeResolver final : public ostrel_client::resolver::HostResolver {
 public:
  using SocketAddress = ostrel_client::resolver::SocketAddress;

  // `host` resolves to these addresses (with the port asked for); an empty list is an empty answer.
  void add(std::string host, std::vector<std::string> addresses);
  // `host` fails with this error text.
  void fail(std::string host, std::string error);

  std::expected<std::vector<SocketAddress>, std::string> resolve(
      const ostrel_client::resolver::HostPort& target) override;

  // "host:port" of every lookup so far, in order.
  std::vector<std::string> lookups() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> lookups_;
};

}  // namespace ostrel_test_support
