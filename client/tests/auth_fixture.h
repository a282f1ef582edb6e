#pragma once
// An authentication client against a test mount server, for the service tests that need real endpoint
// state: the client and its refresh task run on a runtime of their own, which the fixture stops first.

#include <fmt/chrono.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ostrel_client/auth/mount/client.h"
#include "ostrel_client/leaderless.h"
#include "ostrel_test_support/mount_server.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/async/broadcast.h"
#include "sollan_common/debug.h"
#include "sollan_common/runtime.h"

namespace ostrel_client::service::testing {

// An answer whose expiry passed a minute ago: it is taken, but every later handshake or forced refresh
// asks the mount server again.
inline ostrel_test_support::MountAnswer stale_answer(ostrel_test_support::MountAnswer answer = {}) {
  answer.expiry = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(
                                               std::chrono::system_clock::now() - std::chrono::minutes(1)));
  return answer;
}

// One exchange refused for good, with error code 0 and this text.
inline ostrel_test_support::MountScript refusal(std::string text = "gone") {
  return {ostrel_test_support::MountStep::send(
      ostrel_test_support::MountAnswer{.ok = false, .error = std::move(text), .error_code = 0}.line())};
}

struct AuthFixture {
  AuthFixture() = default;
  explicit AuthFixture(ostrel_test_support::MountAnswer answer) { server.set_answer(std::move(answer)); }
  ~AuthFixture() { runtime.reset(); }

  template <class T>
  T on_runtime(boost::asio::awaitable<T> body) {
    return ostrel_test_support::run_on(*runtime, std::move(body));
  }

  // A client with a token over plain TCP; its first exchange has succeeded.
  auth::AuthenticationClient create() {
    auth::AuthenticationOptions options;
    options.refresh_interval = std::chrono::hours(1);
    auto client = on_runtime(auth::AuthenticationClient::create(
        server.address(), *sollan_common::types::MountName::parse("dsk-00000000000000ab"), "TOKEN",
        std::nullopt, changes.first, switch_pair.second, auth::ControlConnection::Insecure, {},
        std::move(options)));
    if (!client) throw std::runtime_error(sollan_common::debug::debug(client.error()));
    return std::move(*client);
  }

  ostrel_test_support::TestMountServer server;
  std::optional<sollan_common::runtime::Runtime> runtime{std::in_place, 2};
  std::pair<sollan_common::async::broadcast::Sender<auth::AuthenticationState>,
            sollan_common::async::broadcast::Receiver<auth::AuthenticationState>>
      changes = sollan_common::async::broadcast::channel<auth::AuthenticationState>(10);
  std::pair<leaderless::Sender, leaderless::Receiver> switch_pair = leaderless::make_switch();
};

}  // namespace ostrel_client::service::testing
