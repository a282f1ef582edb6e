/*
 * Decides what one request attempt's network outcome means for the caller: retry, refresh the
 * endpoint and retry, fail, or succeed with one result per response. It also supplies the
 * timer-based sleep used between attempts and by background tasks, and it refreshes the endpoint
 * after the server reports that it no longer owns the file system.
 */
#include "ostrel_client/service/network/retry.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel_client/resolver.h"
#include "ostrel_client/statistics.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"

namespace ostrel_client::service::network {

namespace debug = sollan_common::debug;
using sollan_common::network::NetworkError;
using sollan_common::network::Received;
using sollan_common::network::Unanswered;

namespace {
constexpr std::string_view kTarget = "ostrel_client::service::network";
}  // namespace

// Returns a Sleep that waits on a steady timer bound to the awaiting coroutine's executor. Callers
// that take a Sleep parameter can be given a different wait instead.
Sleep timer_sleep() {
  return [](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
}

AttemptOutcome handle_network_response(const AttemptContext& context, NetworkOutcome outcome) {
  if (!outcome) {
    const NetworkError& error = outcome.error();
    // Transient transport errors are retried. Any other transport error ends the request as a
    // server error.
    if (error.is_transient()) {
      OSTREL_LOG_WARN(kTarget, "[{}] Failed to send {} request (retry={}): {}", context.file_system_id,
                      context.request_name, context.attempt, debug::dbg(error));
      return AttemptRetry{};
    }
    OSTREL_LOG_WARN(kTarget, "[{}] Failed to send {} request: {}", context.file_system_id,
                    context.request_name, debug::dbg(error));
    return AttemptFailed{err::FileError::server_error(
        fmt::format("Failed to send {} request: {}", context.request_name, debug::dbg(error)))};
  }
  // A request that got no answer is always retried.
  if (const auto* unanswered = std::get_if<Unanswered>(&*outcome)) {
    OSTREL_LOG_WARN(kTarget, "[{}] No response from server for {} request (retry={}): {}",
                    context.file_system_id, context.request_name, context.attempt,
                    debug::dbg(unanswered->request_id));
    return AttemptRetry{};
  }

  auto& received = std::get<Received<ResponseBatch>>(*outcome);
  std::vector<OperationResult> results;
  results.reserve(received.messages.size());
  // Once any response in the batch has become an error result, a later Timeout is also recorded as
  // an error rather than retrying the whole batch. For example, [NotFound, Timeout] succeeds with
  // two errors, while [Timeout] or [Ok, Timeout] is retried.
  bool error_seen = false;
  for (ResponseMessage& message : received.messages) {
    file_protocol::ResponseOperation& response = message.protobuf_message;
    const std::optional<file_protocol::ResponseStatus> status =
        sollan_common::proto::response_status(response);
    if (!status) {
      const int raw = response.status();
      OSTREL_LOG_ERROR(kTarget, "Received unknown response status {} from server, treating as error", raw);
      results.emplace_back(
          std::unexpected(err::FileError::server_error(fmt::format("Unknown response status: {}", raw))));
      error_seen = true;
      continue;
    }
    switch (*status) {
      case file_protocol::Ok: {
        const std::size_t attachments = message.attachments ? message.attachments->size() : 0;
        // A single response with more than one attachment fails the whole attempt and discards the
        // results gathered so far.
        if (attachments > 1) {
          return AttemptFailed{err::FileError::server_error(
              fmt::format("Received unexpected number of attachments to {} request: {}", context.request_name,
                          attachments))};
        }
        NetworkResponse answer{std::move(response), std::nullopt};
        if (attachments == 1) answer.attachment.emplace(message.attachments->get_owned(0));
        // Status and error text are cleared, so an Ok result carries only the payload.
        answer.response.clear_status();
        answer.response.clear_error_message();
        results.emplace_back(std::move(answer));
        break;
      }
      case file_protocol::Timeout:
        if (error_seen) {
          results.emplace_back(std::unexpected(err::FileError::from_status(*status)));
          break;
        }
        OSTREL_LOG_WARN(kTarget, "[{}] Server returned timeout for {} request (retry={}): {}",
                        context.file_system_id, context.request_name, context.attempt,
                        debug::dbg(received.request_id));
        return AttemptRetry{};
      // FilesystemUnowned and CrcMismatch abandon the batch whatever came before them. Unowned
      // also asks for an endpoint refresh, and CrcMismatch increments a counter.
      case file_protocol::FilesystemUnowned:
        OSTREL_LOG_WARN(kTarget, "File system unowned, refreshing endpoint and retrying");
        return AttemptRetry{.refresh_endpoint = true};
      case file_protocol::CrcMismatch:
        OSTREL_LOG_INFO(kTarget, "CRC mismatch on operation id {}", response.operation_id());
        statistics::increment_counter("client.crc_errors");
        return AttemptRetry{};
      default:
        results.emplace_back(std::unexpected(err::FileError::from_status(*status)));
        error_seen = true;
        break;
    }
  }
  return AttemptSucceeded{std::move(results)};
}

// Reads the current endpoint (refreshed only if expired) so it can be compared, then forces a
// refresh. A failed refresh becomes a connection error. A successful one returns nullopt, and it
// logs the change only when the endpoint differs or there was none before.
boost::asio::awaitable<std::optional<err::FileError>> refresh_endpoint_after_unowned(
    const auth::AuthenticationClient& auth_client, sollan_common::types::FileSystemId file_system_id) {
  std::optional<resolver::SocketAddress> old_endpoint;
  if (auto current = co_await auth_client.get_or_refresh_endpoint(auth::Refresh::IfExpired))
    old_endpoint = current->endpoint;
  auto refreshed = co_await auth_client.get_or_refresh_endpoint(auth::Refresh::Force);
  if (!refreshed) {
    OSTREL_LOG_WARN(kTarget, "Failed to refresh endpoint state: {}", debug::dbg(refreshed.error()));
    co_return err::FileError::connection_error(
        fmt::format("Failed to handle filesystem unowned: {}",
                    debug::dbg(err::FileError::from_status(file_protocol::FilesystemUnowned))));
  }
  if (old_endpoint && *old_endpoint == refreshed->endpoint) co_return std::nullopt;
  std::string old_form = "None";
  if (old_endpoint) old_form = fmt::format("Some({})", resolver::to_string(*old_endpoint));
  // The file system id is logged in hex; for example, 255 appears as "fs-ff".
  OSTREL_LOG_INFO(kTarget, "endpoint for disk:{} change from {} to {}, trying the new one",
                  debug::debug(fmt::format("fs-{:x}", file_system_id.value)), old_form,
                  resolver::to_string(refreshed->endpoint));
  co_return std::nullopt;
}

}  // namespace ostrel_client::service::network
