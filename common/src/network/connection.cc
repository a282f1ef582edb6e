/*
 * Opens client connections. open_data_stream builds a TCP socket with fixed options, connects
 * under a timeout and, when a server name is given, wraps the socket in TLS under the same
 * timeout. It returns a DataStream, or a connection-failed NetworkError that carries the OS code
 * and message. Nearby helpers support connection tasks: TaskBoundary logs how a spawned task
 * ended, ConnectionActivity records metrics only when a context factory exists and sends metrics,
 * and has_time_to_write checks a deadline against a margin.
 */
#include "sollan_common/network/connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace sollan_common::network {

namespace asio = boost::asio;
using asio::ip::tcp;

void debug_fmt(std::string& out, const IoError& error) {
  debug::StructWriter(out, "Os")
      .field("code", error.code.value())
      .field("message", error.code.message())
      .finish();
}

// Completion handler for a spawned task. A null pointer means a normal finish, and cancellation by
// operation_aborted stays silent. Other system errors and any other std::exception are logged.
// Exceptions not derived from std::exception are not caught here.
void TaskBoundary::operator()(std::exception_ptr error) const {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& aborted) {
    if (aborted.code() != asio::error::operation_aborted) {
      OSTREL_LOG_ERROR(kClientLogTarget, "connection {} task failed: {}", task, aborted.what());
    }
  } catch (const std::exception& failure) {
    OSTREL_LOG_ERROR(kClientLogTarget, "connection {} task panicked: {}", task, failure.what());
  }
}

ConnectionActivity::ConnectionActivity(const std::optional<context::ContextFactory>& contexts,
                                       std::string_view op) {
  // Without a metrics-sending factory no context is made, and every recording method below does
  // nothing.
  if (records(contexts)) context_ = contexts->new_system_context("connection", op);
}

bool ConnectionActivity::records(const std::optional<context::ContextFactory>& contexts) {
  return contexts && contexts->sends_metrics();
}

ConnectionActivity::ConnectionActivity(const std::optional<context::ContextFactory>& contexts,
                                       std::string_view op, std::string_view leaf)
    : ConnectionActivity(contexts, op) {
  // Also starts a leaf timer named leaf for mark to use; with no context there is no timer.
  if (context_) leaf_.emplace(context_->metrics().new_leaf_timer(leaf));
}

void ConnectionActivity::add_timer(std::string_view name, std::chrono::steady_clock::duration elapsed) {
  if (context_) context_->metrics().add_timer(name, elapsed);
}

void ConnectionActivity::add_counter(std::string_view name, std::uint64_t value) {
  if (context_) context_->metrics().add_counter(name, value);
}

void ConnectionActivity::mark(std::string_view name) {
  if (leaf_) leaf_->mark_timer(name);
}

bool has_time_to_write(const context::Deadline& deadline, std::chrono::steady_clock::duration margin) {
  // True when the deadline still leaves at least margin, as Deadline::has_available judges it.
  return deadline.has_available(margin);
}

namespace {

// Completes after duration on the current coroutine's executor; it is the timeout side of the ||
// races below.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every failure while opening a stream is reported as a connection failure, whatever the step.
std::unexpected<NetworkError> failed(std::string text) {
  return std::unexpected(NetworkError::connection_failed(std::move(text)));
}

}  // namespace

asio::awaitable<std::expected<DataStream, NetworkError>> open_data_stream(
    asio::any_io_executor executor, const tcp::endpoint& address,
    const std::optional<std::string>& tls_server_name,
    const std::shared_ptr<const TlsClientConfig>& tls_config, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  OSTREL_LOG_TRACE(kClientLogTarget, "Opening connection to {}", fmt::streamed(address));
  tcp::socket socket(executor);
  boost::system::error_code error;
  // The socket is opened for IPv4 before connecting so that its options can be set first.
  socket.open(tcp::v4(), error);
  if (error) co_return failed(fmt::format("Failed to create TCP socket: {}", debug::dbg(IoError{error})));
  socket.set_option(tcp::no_delay(true), error);
  if (error) {
    co_return failed(fmt::format("Failed to set TCP_NODELAY on socket: {}", debug::dbg(IoError{error})));
  }
  // Both kernel buffers are requested at kSocketBufferSize before connecting, because the TCP
  // window scale is agreed during the connection handshake.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), error);
  if (error) {
    co_return failed(fmt::format("Failed to set recv buffer size on socket: {}", debug::dbg(IoError{error})));
  }
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), error);
  if (error) {
    co_return failed(fmt::format("Failed to set send buffer size on socket: {}", debug::dbg(IoError{error})));
  }

  // Whole seconds, used only for messages; a timeout of 1500 ms is reported as 1 second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // The || operator races the connect against the timer and cancels whichever loses. The variant
  // index tells which finished: 0 for the connect, 1 for the timer.
  auto connected =
      co_await (socket.async_connect(address, asio::as_tuple(asio::use_awaitable)) || sleep_for(timeout));
  if (connected.index() == 1)
    co_return failed(
        fmt::format("Connection to {} timed out after {} seconds", fmt::streamed(address), seconds));
  // as_tuple turns a connect error into a value instead of an exception.
  if (auto [connect_error] = std::get<0>(connected); connect_error) {
    co_return failed(fmt::format("Failed to connect to {}: {}", fmt::streamed(address),
                                 debug::dbg(IoError{connect_error})));
  }
  // TCP_NODELAY is set again on the connected socket, and a failure here is reported with the
  // address.
  socket.set_option(tcp::no_delay(true), error);
  if (error) {
    co_return failed(fmt::format("Failed to set TCP_NODELAY on connection to {}: {}", fmt::streamed(address),
                                 debug::dbg(IoError{error})));
  }
  // The endpoints feed only the trace line below, so their error codes are not checked.
  const tcp::endpoint peer = socket.remote_endpoint(error);
  const tcp::endpoint local = socket.local_endpoint(error);

  std::optional<DataStream> stream;
  // A server name switches on TLS; without one, the plain socket becomes the stream.
  if (tls_server_name) {
    // A peer that accepts the connection but never finishes the TLS handshake must not hold the open up.
    auto handshaken = co_await (connect_tls(std::move(socket), address, tls_config, *tls_server_name) ||
                                sleep_for(timeout));
    // Same race as for the connect; index 1 means the timer won.
    if (handshaken.index() == 1) {
      co_return failed(
          fmt::format("TLS handshake with {} timed out after {} seconds", fmt::streamed(address), seconds));
    }
    auto& tls = std::get<0>(handshaken);
    // Handshake failures from connect_tls are passed through with their own message.
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    stream.emplace(std::move(*tls));
  } else {
    stream.emplace(std::move(socket));
  }
  OSTREL_LOG_TRACE(kClientLogTarget, "Connected to remote_adr={}, local_addr={}", fmt::streamed(peer),
                   fmt::streamed(local));
  co_return std::move(*stream);
}

}  // namespace sollan_common::network
