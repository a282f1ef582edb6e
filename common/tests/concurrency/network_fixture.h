#pragma once
// What the network client tests share: a runtime, the client's protocol and attachment arena, a delegate
// whose addresses and handshake a test controls and which records what it was handed, and requests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel_test_support/data_server.h"
#include "sollan_common/network/multiplexing.h"
#include "sollan_common/network/raw.h"
#include "sollan_common/runtime.h"

namespace sollan_common::network::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Endpoint = asio::ip::tcp::endpoint;

struct StringAttachment {
  std::string bytes;
  std::uint64_t length() const { return bytes.size(); }
  void copy_to(std::span<std::uint8_t> destination) const {
    std::memcpy(destination.data(), bytes.data(), bytes.size());
  }
};

// The add-on's client lends received attachments memory of this many 2 MiB blocks.
inline constexpr std::size_t kArenaBlocks = 100;

using TestProtocol = RawProtocol<ArenaBlockSource>;
using TestBatch = Batch<StringAttachment>;
using Decoded = DecodedBatch<proto::file_protocol::ResponseOperation, ArenaBlock>;
using TestOutcome = std::expected<Response<Decoded>, NetworkError>;

// What the delegate's handshake does, and what it saw; shared by every copy of the delegate.
struct DelegateState {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::expected<Endpoint, NetworkError>> addresses;
  std::chrono::milliseconds handshake_deadline = 2000ms;
  std::size_t handshakes = 0;
  std::vector<std::pair<NetworkRequestId, std::size_t>> unknown;  // request id, message count

  bool wait_for_unknown(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return unknown.size() >= count; });
  }
};

class TestDelegate {
 public:
  explicit TestDelegate(std::shared_ptr<DelegateState> state) : state_(std::move(state)) {}

  asio::awaitable<std::expected<Endpoint, NetworkError>> get_location_address(NetworkLocationId location) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->addresses.find(location.value);
    if (found == state_->addresses.end()) {
      co_return std::unexpected(
          NetworkError::no_such_location(fmt::format("no location {}", location.value)));
    }
    co_return found->second;
  }

  // Sends a mount request; a non-Ok status refuses the client for good, silence fails this attempt.
  template <class Oneshot>
  asio::awaitable<std::expected<void, NetworkError>> initialize_connection(NetworkLocationId,
                                                                           Oneshot& oneshot) {
    std::chrono::milliseconds deadline;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->handshakes;
      deadline = state_->handshake_deadline;
    }
    auto message = std::make_shared<Message<StringAttachment>>();
    message->request.mutable_mountrequest()->set_user_agent("network-client-tests");
    auto batch = std::make_shared<const TestBatch>(TestBatch{message});
    auto answer =
        co_await oneshot.send_request(NetworkLocationId{0}, batch, context::Deadline::after(deadline));
    if (!answer) co_return std::unexpected(answer.error());
    auto* received = std::get_if<Received<Decoded>>(&*answer);
    if (received == nullptr) {
      co_return std::unexpected(
          NetworkError::connection_failed("Timed out waiting for server response to mount request"));
    }
    if (received->messages.size() != 1 || received->messages[0].protobuf_message.status() != 0) {
      co_return std::unexpected(NetworkError::initialization_error("refused"));
    }
    co_return std::expected<void, NetworkError>{};
  }

  asio::awaitable<void> handle_unknown_operation(NetworkRequestId id, Decoded messages) {
    {
      std::lock_guard lock(state_->mutex);
      state_->unknown.emplace_back(id, messages.size());
    }
    state_->changed.notify_all();
    co_return;
  }

 private:
  std::shared_ptr<DelegateState> state_;
};

using TestClient = MultiplexingNetworkClient<TestProtocol, TestDelegate, TestBatch>;

inline Endpoint endpoint_of(const ostrel_test_support::TestDataServer& server,
                            const char* address = "127.0.0.1") {
  return Endpoint(asio::ip::make_address(address), server.port());
}

// A batch of one read request of `length` bytes.
inline std::shared_ptr<const TestBatch> read_batch(std::uint64_t operation_id, std::uint64_t length = 16) {
  auto message = std::make_shared<Message<StringAttachment>>();
  message->request.set_operation_id(operation_id);
  message->request.mutable_readinode()->set_length(length);
  return std::make_shared<const TestBatch>(TestBatch{message});
}

class ClientFixture {
 public:
  explicit ClientFixture(std::optional<std::string> tls_name = std::nullopt,
                         std::shared_ptr<const TlsClientConfig> tls_config = nullptr,
                         ConnectionSettings settings = {}, std::uint64_t permits = 64,
                         std::optional<context::ContextFactory> contexts = std::nullopt)
      : runtime(4),
        delegate_state(std::make_shared<DelegateState>()),
        client(std::make_shared<TestProtocol>(std::make_shared<ArenaBlockSource>(kArenaBlocks),
                                              std::move(contexts)),
               1, permits, TestDelegate(delegate_state), std::move(tls_name), std::move(tls_config),
               settings) {}

  void set_address(std::uint64_t location, std::expected<Endpoint, NetworkError> address) {
    std::lock_guard lock(delegate_state->mutex);
    delegate_state->addresses.insert_or_assign(location, std::move(address));
  }

  std::size_t handshakes() {
    std::lock_guard lock(delegate_state->mutex);
    return delegate_state->handshakes;
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.get_executor(), std::move(task), asio::use_future);
  }

  // The default deadline only bounds a hang: a sanitized build on a loaded machine can take seconds for
  // a TLS handshake and a large answer. Tests that expect no answer give their own short deadline.
  TestOutcome send(std::uint64_t location, std::shared_ptr<const TestBatch> batch,
                   std::chrono::milliseconds deadline = 30000ms) {
    return start(client.send_request(NetworkLocationId{location}, std::move(batch),
                                     context::Deadline::after(deadline)))
        .get();
  }

  runtime::Runtime runtime;
  std::shared_ptr<DelegateState> delegate_state;
  TestClient client;
};

inline const Received<Decoded>& received(const TestOutcome& outcome) {
  if (!outcome) throw std::runtime_error("error: " + debug::debug(outcome.error()));
  auto* answer = std::get_if<Received<Decoded>>(&*outcome);
  if (answer == nullptr) throw std::runtime_error("unanswered");
  return *answer;
}

}  // namespace sollan_common::network::testing
