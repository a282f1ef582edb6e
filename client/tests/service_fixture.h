#pragma once
// What the service-layer tests share: a transport that records every batch the gateway sends and answers
// it at once from the test's script, answers built from the requests they reply to, attachment blocks,
// and a network over that transport whose back-off waits are recorded instead of slept.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_client/service/network/protocol_client_network.h"
#include "ostrel_test_support/run.h"
#include "sollan_common/network/raw.h"

namespace ostrel_client::service::testing {

namespace asio = boost::asio;
using sollan_common::network::NetworkError;
using sollan_common::network::NetworkLocationId;
using sollan_common::network::NetworkRequestId;
using sollan_common::network::Received;
using sollan_common::network::Unanswered;
using Response = file_protocol::ResponseOperation;

using ostrel_test_support::run;

// Memory blocks for answer attachments, made on demand.
inline AttachmentBlock make_block() {
  static auto source = std::make_shared<sollan_common::network::ArenaBlockSource>(8);
  return run(source->allocate_one());
}

// An answer message: the response, and attachments in one block when any are given.
inline ResponseMessage message(Response response, const std::vector<std::string>& attachments = {}) {
  ResponseMessage decoded{std::move(response), std::nullopt};
  if (!attachments.empty()) {
    auto block = std::make_shared<AttachmentBlock>(make_block());
    sollan_common::network::SharedDecodedAttachments<AttachmentBlock>::Ranges ranges;
    std::size_t at = 0;
    for (const std::string& bytes : attachments) {
      std::copy(bytes.begin(), bytes.end(), block->bytes().begin() + static_cast<std::ptrdiff_t>(at));
      ranges.emplace_back(at, at + bytes.size());
      at += bytes.size();
    }
    decoded.attachments.emplace(std::move(block), std::move(ranges));
  }
  return decoded;
}

inline Response status(std::uint64_t operation_id, file_protocol::ResponseStatus value) {
  Response response;
  response.set_operation_id(operation_id);
  response.set_status(value);
  return response;
}

inline NetworkOutcome received(std::vector<ResponseMessage> messages, std::uint64_t request_id = 1) {
  return sollan_common::network::Response<ResponseBatch>(
      Received<ResponseBatch>{std::move(messages), NetworkRequestId{request_id}});
}
inline NetworkOutcome unanswered(std::uint64_t request_id) {
  return sollan_common::network::Response<ResponseBatch>(Unanswered{NetworkRequestId{request_id}});
}
inline NetworkOutcome failed(NetworkError error) {
  return std::unexpected(std::move(error));
}

// A chain of one view over a page snapshot holding `text`, as the file data cache hands out for a flush.
inline DataChain page_chain(std::string_view text) {
  sollan_common::bytes::CowBuffer page(
      sollan_common::bytes::OwnedSparseBuffer(std::max<std::size_t>(text.size(), 1)));
  page.write_over(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  auto snapshot = std::make_shared<const PageSnapshot>(page.snapshot());
  return DataChain::with_buffer(sollan_common::bytes::BufferView<PageSnapshot>(0, text.size(), snapshot));
}

// One answer per request of the batch, Ok with the request's operation id, shaped by `fill`.
inline NetworkOutcome answer_each(
    const RequestBatch& batch,
    const std::function<void(const file_protocol::RequestOperation&, Response&)>& fill) {
  std::vector<ResponseMessage> messages;
  for (const auto& request : batch) {
    Response response = status(request->request.operation_id(), file_protocol::Ok);
    fill(request->request, response);
    messages.push_back(message(std::move(response)));
  }
  return received(std::move(messages));
}

class ScriptedTransport {
 public:
  using Answer = std::function<NetworkOutcome(const RequestBatch&)>;
  struct Sent {
    NetworkLocationId location;
    std::shared_ptr<const RequestBatch> batch;
  };

  // Answers the next send; sends beyond the script are answered by the fallback.
  void script(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  void set_fallback(Answer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
  }

  asio::awaitable<NetworkOutcome> send_request(NetworkLocationId location,
                                               std::shared_ptr<const RequestBatch> batch,
                                               sollan_common::context::Deadline) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({location, batch});
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      } else {
        answer = fallback_;
      }
    }
    if (!answer) co_return failed(NetworkError::internal_error("nothing scripted"));
    co_return answer(*batch);
  }

  void shutdown_location_by_address(const asio::ip::tcp::endpoint& address) {
    std::lock_guard lock(mutex_);
    shutdowns_.push_back(address);
  }

  // Nothing of its own runs.
  asio::awaitable<void> shutdown() { co_return; }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<asio::ip::tcp::endpoint> shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  Answer fallback_;
  std::vector<Sent> sent_;
  std::vector<asio::ip::tcp::endpoint> shutdowns_;
};

using TestNetwork = network::ProtocolClientNetwork<ScriptedTransport>;

// A network over a scripted transport with a pool of `slots`; its back-off waits land in `sleeps`.
struct NetworkFixture {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  TestNetwork network;

  explicit NetworkFixture(std::uint64_t slots = 256, bool crc_disabled = false,
                          std::optional<auth::AuthenticationClient> auth_client = std::nullopt)
      : network(TestNetwork::Parts{
            .client = transport,
            .congestion_windows = *network::CongestionWindows::create(64),
            .slot_pool = network::SlotPool::create(slots),
            .auth_client = std::move(auth_client),
            .file_system_id = sollan_common::types::FileSystemId{0x1a},
            .max_congestion_window = 64,
            .crc_disabled = crc_disabled,
            .sleep = [sleeps = sleeps](std::chrono::milliseconds delay) -> asio::awaitable<void> {
              sleeps->push_back(delay);
              co_return;
            }}) {}
};

}  // namespace ostrel_client::service::testing
