#pragma once
// One multiplexed data connection of the multiplexing client: a long-lived write task that opens the TCP
// (optionally TLS) stream, runs the delegate's handshake on it, writes queued requests as frames and
// reopens the stream whenever it breaks; for every stream a read task that routes answers to the waiting
// requests by request id and hands answers that nobody waits for to the delegate; and, for the
// connection's whole life, a time-out sweep that answers every request whose deadline passed, whatever
// the stream is doing (a reopen, however long, included). Requesters never touch the socket: they
// register a pending entry, queue the request and wait for their reply; exactly one of the read task, the
// sweep, a reopen or the shut-down takes the entry out of the table and answers it.
//
// Threads: the connection's tasks run on one strand. The write task takes everything queued when it
// wakes and writes it in one system call. A request that finds no other pending wakes the writer on its
// own thread, so that it leaves at once instead of after a turn of the runtime's queue; with others
// pending the wake-up is queued on the strand, where the writer takes it with whatever else came meanwhile.
// The read task answers a request on its own thread: the entry is taken out under the table's lock, its
// permit given back and its reply sent after the lock is released, and a requester waiting on a worker of the
// same pool resumes right there, before the read task decodes the next frame (so its next request is queued
// without waking another thread). Only an answer that carries `kLargeAnswerBytes` of data or more is handed
// over instead, as a continuation that another worker may take, while the read task decodes on: its
// requester's work grows with the data, copying it out, and the read task reads on meanwhile instead of
// leaving the stream to fill up. Nothing wakes a requester while the table's lock is held: the requester may
// take it at once.
//
// Write task: Opening -> BackingOff -> Opening ... (transient open failure);
//             Opening -> Serving (stream open and handshaken) -> Closing (write error, or the stream's read
//             side ended) -> (100 ms) -> Opening; Opening -> Failed (an open failure that is not transient:
//             every waiter and later request gets that error; the task ends). Every Opening answers what
//             is still pending `Unanswered`. The task is aborted only by dropping the owning handle.
// A stream: opened -> serving -> closed. Its two shut-down signals belong to it alone: its read task
// ending signals its writer, and closing it (for any reason, abort included) ends its read task. A signal
// meant for an earlier stream is never seen by a later one.
// Owning handle: dropping it marks the connection closed (later submissions fail at once with a transient
// error), answers every pending request `Unanswered`, and aborts the write task.

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sollan_common/async/channel.h"
#include "sollan_common/async/notify.h"
#include "sollan_common/async/oneshot.h"
#include "sollan_common/async/semaphore.h"
#include "sollan_common/async/wait.h"
#include "sollan_common/context/context.h"
#include "sollan_common/context/deadline.h"
#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/network/client.h"
#include "sollan_common/network/error.h"
#include "sollan_common/network/oneshot.h"
#include "sollan_common/network/pending.h"
#include "sollan_common/network/response.h"
#include "sollan_common/network/stream.h"
#include "sollan_common/network/tls.h"
#include "sollan_common/panic.h"
#include "sollan_common/sync/blocking.h"

namespace sollan_common::network {

// The fixed times of a connection; tests shorten them.
struct ConnectionSettings {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);  // TCP connect, and TLS
  std::chrono::steady_clock::duration reopen_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration idle_wake = std::chrono::seconds(1);  // time-out sweep, nothing pending
  std::chrono::steady_clock::duration min_time_to_write = std::chrono::microseconds(200);
};

// The metrics of one activity of a connection (a request's submission, one write, one turn of a read task
// or of its time-out sweep) on a system context of component "connection" that ends with the activity.
// Makes no context and records nothing when the client's metrics are sent nowhere.
class ConnectionActivity {
 public:
  ConnectionActivity(const std::optional<context::ContextFactory>& contexts, std::string_view op);
  // With a leaf timer named `leaf` on the context, which `mark` marks.
  ConnectionActivity(const std::optional<context::ContextFactory>& contexts, std::string_view op,
                     std::string_view leaf);

  void add_timer(std::string_view name, std::chrono::steady_clock::duration elapsed);
  void add_counter(std::string_view name, std::uint64_t value);
  void mark(std::string_view name);
  bool recording() const { return context_ != nullptr; }
  // Whether activities on `contexts` record: the clock is read for their timers only then.
  static bool records(const std::optional<context::ContextFactory>& contexts);

 private:
  std::shared_ptr<context::Context> context_;
  std::optional<context::LeafTimer> leaf_;  // ends before the context
};

inline constexpr std::size_t kWriteQueueCapacity = 128;
// The attachment bytes from which an answer's requester no longer resumes on the read task's thread.
inline constexpr std::size_t kLargeAnswerBytes = 64 * 1024;
inline constexpr int kSocketBufferSize = 2 * 1024 * 1024;

// The shut-down signals of one stream. `read_closing` and `interrupt` are touched only on the stream's
// strand.
struct StreamSignals {
  bool read_closing = false;                   // the writer left the stream
  boost::asio::cancellation_signal interrupt;  // cancels the read task's wait
  async::Notify write_side;                    // the read task ended: the writer closes the stream
};

// Opens a TCP connection to `address` within `timeout`, with TCP_NODELAY and 2 MiB socket buffers, and
// runs the TLS client handshake over it when `tls_server_name` is given (within the same time limit).
boost::asio::awaitable<std::expected<DataStream, NetworkError>> open_data_stream(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& address,
    const std::optional<std::string>& tls_server_name,
    const std::shared_ptr<const TlsClientConfig>& tls_config, std::chrono::steady_clock::duration timeout);

// The completion of a connection task: an abort ends it quietly; a panic is logged, since nobody awaits it.
struct TaskBoundary {
  const char* task;
  void operator()(std::exception_ptr error) const;
};
inline TaskBoundary task_boundary(const char* task) {
  return TaskBoundary{task};
}

// The strand of a connection's tasks over `executor`. It hands itself on as a continuation of the handler
// that ran it: what a handler leaves queued on it (the writer woken by a requester that the read task
// resumed) runs next on the same worker, instead of waking another worker for it once per request.
inline boost::asio::strand<boost::asio::any_io_executor> connection_strand(
    boost::asio::any_io_executor executor) {
  return boost::asio::make_strand(
      boost::asio::prefer(std::move(executor), boost::asio::execution::relationship.continuation));
}

// Whether a request leaving the queue still has time to be answered.
bool has_time_to_write(const context::Deadline& deadline, std::chrono::steady_clock::duration margin);

template <Protocol P, class Delegate, class RequestBatch>
class OwnedConnection;

// A copy of a connection, as requests hold it while they use it. Cheap to copy; shares the state.
template <Protocol P, class Delegate, class RequestBatch>
class Connection {
 public:
  using Decoder = typename P::Decoder;
  using DecodedBatch = decltype(std::declval<typename Decoder::Frame>().messages);
  using Outcome = RequestOutcome<DecodedBatch>;
  using Oneshot = OneshotNetworkClient<P, DataStream>;
  using Endpoint = boost::asio::ip::tcp::endpoint;

  struct Config {
    Delegate delegate;
    std::uint64_t index = 0;
    NetworkLocationId location;
    Endpoint address;
    std::shared_ptr<async::Semaphore> permits;  // shared by every connection of the address
    std::optional<std::string> tls_server_name;
    std::shared_ptr<const TlsClientConfig> tls_config;
    std::shared_ptr<const P> protocol;
    ConnectionSettings settings;
    // The client's lifetime token, kept by the connection's state: its tasks hold that state, so the token
    // goes only after the last of them has ended.
    std::shared_ptr<const void> client_lifetime;
  };

  // Opens the connection: spawns its write task on a strand of `executor` and completes once the first
  // stream is open and handshaken, or with the open's error when it is not transient. Transient failures
  // are retried for ever; abandoning the wait drops the connection, which stops its write task.
  static boost::asio::awaitable<std::expected<OwnedConnection<P, Delegate, RequestBatch>, NetworkError>> open(
      boost::asio::any_io_executor executor, Config config) {
    auto strand = connection_strand(std::move(executor));
    auto [writes, queue] = async::mpsc::channel<WriteableRequest>(kWriteQueueCapacity);
    auto state = std::make_shared<State>(std::move(config), std::move(writes));
    auto [ready_sender, ready] = async::oneshot::channel<std::expected<void, NetworkError>>();
    // Only the write task and the owning handle hold the control: see `OwnedConnection::shut_down`.
    auto control = std::make_shared<TaskControl>(strand);
    auto abort_slot = control->abort.slot();
    boost::asio::co_spawn(strand,
                          write_task(state, std::move(queue), std::move(ready_sender), strand, control),
                          boost::asio::bind_cancellation_slot(abort_slot, task_boundary("write side")));
    boost::asio::co_spawn(strand, sweep_task(state), task_boundary("time-out sweep"));
    OwnedConnection<P, Delegate, RequestBatch> owned(Connection(state), std::move(control));
    auto opened = co_await async::wait(ready.recv());
    if (!opened) co_return std::unexpected(NetworkError::connection_failed("connection task ended"));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    co_return std::move(owned);
  }

  std::uint64_t index() const { return state_->config.index; }
  const Endpoint& address() const { return state_->config.address; }

  // Sends one batch and waits for its outcome: the answer, `Unanswered` (deadline, or the connection
  // reopened or shut down), or an error (the connection failed for good, its write queue is gone, or the
  // batch cannot be written). Exactly one outcome per request.
  boost::asio::awaitable<Outcome> submit(std::shared_ptr<const RequestBatch> batch,
                                         context::Deadline deadline) {
    // The steps that do not wait are functions of their own: what they hold would otherwise stay in this
    // coroutine's frame, and a frame small enough for the allocator's per-thread caches matters at high
    // request rates.
    State& state = *state_;
    ConnectionActivity activity(state.config.protocol->contexts(), "submit_requests",
                                "client.connection.submit_requests");
    const NetworkRequestId id{state.next_request_id.fetch_add(1, std::memory_order_relaxed)};
    std::optional<async::SemaphorePermit> permit = state.config.permits->try_acquire(1);
    if (!permit) permit = co_await async::wait(state.config.permits->acquire(1));
    activity.mark("acquire_request_permit");
    const auto now = activity.recording() ? std::chrono::steady_clock::now() : Instant{};
    auto enrolled = enroll(state, id, std::move(*permit), deadline, now);
    if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
    activity.mark("add_pending_request");

    WriteableRequest request{id, std::move(batch), deadline, now};
    Queued queued = try_queue(state, request, enrolled->alone ? async::Wake::Here : async::Wake::Posted);
    if (queued == Queued::Full) queued = co_await queue_when_room(state, std::move(request));
    if (queued == Queued::Yes) {
      activity.mark("send_to_write_queue");
    } else if (auto withdrawn = withdraw(state, id, queued)) {
      co_return std::move(*withdrawn);
    }

    // No time limit of its own: whoever takes the entry out of the table answers it, and the time-out
    // sweep does when the deadline passes.
    Outcome answer = checked(co_await async::wait(enrolled->replies.recv()), id);
    if (queued == Queued::Yes) activity.mark("wait_for_response");
    co_return answer;
  }

 private:
  friend class OwnedConnection<P, Delegate, RequestBatch>;

  enum class Queued { Yes, Full, Closed, TimedOut };

  using Instant = std::chrono::steady_clock::time_point;

  struct WriteableRequest {
    NetworkRequestId request_id;
    std::shared_ptr<const RequestBatch> batch;
    context::Deadline deadline;
    Instant queued;  // only while metrics are recorded
  };

  struct Table {
    PendingRequests<DecodedBatch> pending;
    bool closed = false;                  // the owning handle is gone
    std::optional<NetworkError> failure;  // the write task ended on this error
    // When the time-out sweep wakes next; a request due earlier wakes it (`State::sweep_wake`).
    std::chrono::steady_clock::time_point next_sweep = std::chrono::steady_clock::time_point::max();
  };

  struct State {
    State(Config config, async::mpsc::Sender<WriteableRequest> writes)
        : config(std::move(config)), write_queue(std::move(writes)) {}
    Config config;
    async::mpsc::Sender<WriteableRequest> write_queue;
    std::atomic<std::uint64_t> next_request_id{0};
    sync::Mutex<Table> table;
    async::Notify sweep_wake;  // the sweep looks at the table again: an earlier deadline, or the end
  };

  // How the owning handle stops the write task: a terminal cancellation, emitted on the task's strand.
  struct TaskControl {
    explicit TaskControl(boost::asio::strand<boost::asio::any_io_executor> strand)
        : strand(std::move(strand)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal abort;
  };

  explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static NetworkError queue_closed() {
    return NetworkError::transfer_failed("Failed to send message to connection: Closed");
  }

  // The write queue is full: waits for room until the request's deadline.
  static boost::asio::awaitable<Queued> queue_when_room(State& state, WriteableRequest request) {
    auto room =
        co_await async::select(state.write_queue.reserve(), async::sleep_until(request.deadline.deadline()));
    if (room.index() == 1) co_return Queued::TimedOut;
    auto& slot = std::get<0>(room);
    if (!slot) co_return Queued::Closed;
    if (ConnectionActivity::records(state.config.protocol->contexts())) {
      request.queued = std::chrono::steady_clock::now();
    }
    std::move(*slot).send(std::move(request));
    co_return Queued::Yes;
  }

  // A request in the table.
  struct Enrolled {
    async::oneshot::Receiver<Outcome> replies;  // its answer
    bool alone;                                 // no other request was pending
  };

  // Enters a request in the table, to be answered through the returned receiver; an error when the
  // connection failed or its owner let it go.
  static std::expected<Enrolled, NetworkError> enroll(State& state, NetworkRequestId id,
                                                      async::SemaphorePermit permit,
                                                      context::Deadline deadline, Instant added) {
    auto [reply, replies] = async::oneshot::channel<Outcome>();
    bool alone = false;
    {
      auto table = state.table.lock();
      if (table->failure) return std::unexpected(*table->failure);
      if (table->closed) return std::unexpected(queue_closed());
      table->pending.add({std::move(permit), std::move(reply), id, deadline, added});
      alone = table->pending.size() == 1;
      if (deadline.deadline() >= table->next_sweep) return Enrolled{std::move(replies), alone};
      table->next_sweep = deadline.deadline();
    }
    state.sweep_wake.notify_one();
    return Enrolled{std::move(replies), alone};
  }

  // Offers a request to the write queue without waiting; when the queue is full, `request` is left as it
  // was. A writer waiting for it resumes as `wake` says.
  static Queued try_queue(State& state, WriteableRequest& request, async::Wake wake) {
    auto sent = state.write_queue.try_send(std::move(request), wake);
    if (sent) return Queued::Yes;
    if (sent.error().kind == async::mpsc::TrySendError<WriteableRequest>::Kind::Closed) return Queued::Closed;
    request = std::move(sent.error().value);
    return Queued::Full;
  }

  // A request that never reached the write queue leaves the table with the outcome that `queued` gives it,
  // unless someone else already took it out: then that one answers it, and there is nothing here.
  static std::optional<Outcome> withdraw(State& state, NetworkRequestId id, Queued queued) {
    if (queued == Queued::TimedOut) {
      OSTREL_LOG_DEBUG(kClientLogTarget,
                       "Timed out waiting for write queue capacity for request {} on connection {}/{}", id,
                       state.config.index, fmt::streamed(state.config.address));
    }
    // The entry's permit goes back once the lock is released.
    const auto entry = state.table.lock()->pending.remove(id);
    if (!entry) return std::nullopt;
    if (queued == Queued::TimedOut) return Outcome(Response<DecodedBatch>(Unanswered{id}));
    return Outcome(std::unexpected(queue_closed()));
  }

  Outcome checked(std::expected<Outcome, async::oneshot::RecvError> received, NetworkRequestId id) {
    if (!received) {
      panic("request_batch={} to connection {}/{} had receiving channel closed", id, state_->config.index,
            fmt::streamed(state_->config.address));
    }
    if (*received) {
      const NetworkRequestId answered = request_id_of(**received);
      if (answered != id) {
        panic("assertion `left == right` failed\n  left: {}\n right: {}", debug::debug(answered),
              debug::debug(id));
      }
    }
    return std::move(*received);
  }

  // Ends the read task of the stream it guards when the writer leaves that stream, however it leaves.
  struct StreamGuard {
    std::shared_ptr<DataStream> stream;
    std::shared_ptr<StreamSignals> signals;
    StreamGuard(std::shared_ptr<DataStream> stream, std::shared_ptr<StreamSignals> signals)
        : stream(std::move(stream)), signals(std::move(signals)) {}
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    ~StreamGuard() {
      signals->read_closing = true;
      signals->interrupt.emit(boost::asio::cancellation_type::terminal);
    }
  };

  static boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  static boost::asio::awaitable<void> write_task(
      std::shared_ptr<State> state, async::mpsc::Receiver<WriteableRequest> queue,
      async::oneshot::Sender<std::expected<void, NetworkError>> ready,
      boost::asio::strand<boost::asio::any_io_executor> strand,
      // kept alive while the task runs: its abort signal is bound to it
      std::shared_ptr<TaskControl> /*control*/) {
    const Config& config = state->config;
    OSTREL_LOG_DEBUG(kClientLogTarget, "Spawning write side for connection {}/{}", config.index,
                     fmt::streamed(config.address));
    auto encoder = config.protocol->new_encoder();
    OpenSchedule schedule(std::chrono::steady_clock::now());
    std::optional<async::oneshot::Sender<std::expected<void, NetworkError>>> first_open(std::move(ready));
    std::optional<WriteableRequest> carried;  // taken from the queue, left for the next write
    for (;;) {
      auto unanswered = state->table.lock()->pending.take_all();
      unanswered.timeout_all();
      auto opened = co_await open_stream(state, strand);
      if (!opened) {
        const NetworkError& error = opened.error();
        if (!error.is_transient()) {
          PendingRequests<DecodedBatch> failed;
          {
            auto table = state->table.lock();
            table->failure = error;
            failed = table->pending.take_all();
          }
          failed.fail_all(error);
          state->sweep_wake.notify_one();
          if (first_open) (void)first_open->send(std::unexpected(error));
          co_return;
        }
        const auto step = schedule.failed(std::chrono::steady_clock::now());
        OSTREL_LOG_DEBUG(kClientLogTarget, "Failed to open connection, retrying in {}: {}",
                         debug::dbg(step.delay), debug::dbg(error));
        if (step.warn_after_seconds) {
          OSTREL_LOG_WARN(kClientLogTarget, "Unable to open a connection for {} seconds to {}: {}",
                          *step.warn_after_seconds, fmt::streamed(config.address), debug::dbg(error));
        }
        co_await sleep(step.delay);
        continue;
      }
      {
        StreamGuard current(std::move(opened->first), std::move(opened->second));
        const auto open_instant = std::chrono::steady_clock::now();
        schedule.opened(open_instant);
        OSTREL_LOG_INFO(kClientLogTarget, "Opened connection to {}", fmt::streamed(config.address));
        if (first_open) {
          (void)first_open->send({});
          first_open.reset();
        }
        co_await serve(*state, queue, encoder, current, open_instant, carried);
      }  // leaving the stream ends its read task
      OSTREL_LOG_WARN(kClientLogTarget, "Connection to {} closed, sleeping for 100ms",
                      fmt::streamed(config.address));
      co_await sleep(config.settings.reopen_pause);
    }
  }

  // Writes queued requests to the stream until it fails or its read side ends. Each write takes what the
  // queue holds, up to the frame limit in all; a request that does not fit is carried to the next write.
  static boost::asio::awaitable<void> serve(State& state, async::mpsc::Receiver<WriteableRequest>& queue,
                                            typename P::Encoder& encoder, StreamGuard& current,
                                            std::chrono::steady_clock::time_point open_instant,
                                            std::optional<WriteableRequest>& carried) {
    const Config& config = state.config;
    auto seconds_open = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - open_instant).count();
    };
    std::vector<ConnectionActivity> written;  // one per request of the write, only while metrics are sent
    const bool timed = ConnectionActivity::records(config.protocol->contexts());
    for (;;) {
      std::optional<WriteableRequest> request = std::exchange(carried, std::nullopt);
      if (!request) {
        auto next = co_await async::select(queue.recv(), current.signals->write_side.notified());
        if (next.index() == 1) {
          OSTREL_LOG_WARN(kClientLogTarget,
                          "Shutdown signal on connection {}/{} after {}s, waiting for new connection",
                          config.index, fmt::streamed(config.address), seconds_open());
          co_return;
        }
        request = std::move(std::get<0>(next));
        if (!request) co_return;  // never: the connection state keeps a sender
      }
      const auto taken = timed ? std::chrono::steady_clock::now() : Instant{};
      encoder.clear();
      while (request) {
        if (!add_to_write(state, encoder, *request, taken, written)) {
          carried = std::move(request);
          break;
        }
        auto more = queue.try_recv();
        request.reset();
        if (more) request.emplace(std::move(*more));
      }
      if (encoder.buffered().empty()) continue;
      auto sent = co_await encoder.write_buffered(config.address, *current.stream);
      if (!sent) {
        // The requests of the write stay pending; the next open answers them.
        OSTREL_LOG_WARN(kClientLogTarget, "Write error on connection {}/{} after {}s, killing connection: {}",
                        config.index, fmt::streamed(config.address), seconds_open(),
                        debug::dbg(sent.error()));
        co_return;
      }
      if (!written.empty()) {
        const auto elapsed = std::chrono::steady_clock::now() - taken;
        for (ConnectionActivity& activity : written) {
          activity.add_timer("client.connection.encode_and_write", elapsed);
        }
        written.clear();  // their contexts end with the write
      }
    }
  }

  // Encodes one request into the write being gathered; false when the write is full (nothing was taken).
  // A request with too little time left, or beyond the frame limits, is answered instead.
  static bool add_to_write(State& state, typename P::Encoder& encoder, const WriteableRequest& request,
                           Instant taken, std::vector<ConnectionActivity>& written) {
    const Config& config = state.config;
    ConnectionActivity activity(config.protocol->contexts(), "submit_requests");
    activity.add_timer("client.connection.request_queue_time", taken - request.queued);
    if (!has_time_to_write(request.deadline, config.settings.min_time_to_write)) {
      OSTREL_LOG_WARN(
          kClientLogTarget,
          "Request {} timed out due to insufficient deadline time remaining (< {} microseconds), "
          "deadline: {}",
          request.request_id,
          std::chrono::duration_cast<std::chrono::microseconds>(config.settings.min_time_to_write).count(),
          debug::dbg(request.deadline));
      if (auto entry = state.table.lock()->pending.remove(request.request_id)) {
        PendingRequests<DecodedBatch>::answer(std::move(*entry), Unanswered{request.request_id});
      }
      return true;
    }
    auto appended = encoder.append(request.request_id, *request.batch);
    if (!appended) {
      // The batch breaks the frame limits and was not encoded; the stream is intact.
      if (auto entry = state.table.lock()->pending.remove(request.request_id)) {
        PendingRequests<DecodedBatch>::answer(std::move(*entry), std::unexpected(appended.error()));
      }
      return true;
    }
    if (*appended == P::Encoder::Appended::Full) return false;
    if (activity.recording()) written.push_back(std::move(activity));
    return true;
  }

  // Opens a stream, runs the handshake on it and starts its read task.
  static boost::asio::awaitable<
      std::expected<std::pair<std::shared_ptr<DataStream>, std::shared_ptr<StreamSignals>>, NetworkError>>
  open_stream(std::shared_ptr<State> state, boost::asio::strand<boost::asio::any_io_executor> strand) {
    Config& config = state->config;
    auto stream = co_await open_data_stream(strand, config.address, config.tls_server_name, config.tls_config,
                                            config.settings.connect_timeout);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    Oneshot oneshot(config.address, config.protocol, std::move(*stream));
    Delegate delegate = config.delegate;
    auto initialized = co_await delegate.initialize_connection(config.location, oneshot);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    auto shared = std::make_shared<DataStream>(std::move(oneshot).into_inner());
    auto signals = std::make_shared<StreamSignals>();
    OSTREL_LOG_TRACE(kClientLogTarget, "Spawning read side for {}", fmt::streamed(config.address));
    boost::asio::co_spawn(
        strand, read_task(state, shared, signals),
        boost::asio::bind_cancellation_slot(signals->interrupt.slot(), task_boundary("read side")));
    co_return std::pair(std::move(shared), std::move(signals));
  }

  // Reads the stream until the peer closes it, reading or decoding fails, or the writer leaves the
  // stream (the stream's interrupt, which also cancels a read in progress: nothing of a closing stream is
  // wanted any more). A frame is never raced against anything, so none is ever dropped half taken.
  static boost::asio::awaitable<void> read_task(std::shared_ptr<State> state,
                                                std::shared_ptr<DataStream> stream,
                                                std::shared_ptr<StreamSignals> signals) {
    const Config& config = state->config;
    std::expected<void, NetworkError> result;
    try {
      result = co_await read_loop(*state, *stream, *signals);
    } catch (const boost::system::system_error& error) {
      if (error.code() != boost::asio::error::operation_aborted) throw;
      result = closed_by_writer();
    }
    stream.reset();
    signals->write_side.notify_one();
    OSTREL_LOG_WARN(kClientLogTarget, "read side for connection {}/{} exited with result: {}", config.index,
                    fmt::streamed(config.address),
                    result ? std::string("Ok(())") : fmt::format("Err({})", debug::dbg(result.error())));
  }

  static std::expected<void, NetworkError> closed_by_writer() {
    OSTREL_LOG_WARN(kClientLogTarget, "Shutdown signal received, shutting down read side");
    return {};
  }

  static boost::asio::awaitable<std::expected<void, NetworkError>> read_loop(State& state, DataStream& stream,
                                                                             StreamSignals& signals) {
    const Config& config = state.config;
    auto decoder = config.protocol->new_decoder();
    Delegate delegate = config.delegate;
    for (;;) {
      auto frame = co_await decoder.decode_from(config.address, stream);
      if (signals.read_closing) co_return closed_by_writer();
      if (!frame) {
        if (frame.error().kind() == NetworkError::Kind::ConnectionClosed) {
          OSTREL_LOG_WARN(kClientLogTarget, "Connection {}/{} closed, shutting down read side", config.index,
                          fmt::streamed(config.address));
          co_return std::expected<void, NetworkError>{};
        }
        co_return std::unexpected(std::move(frame.error()));
      }
      ConnectionActivity turn(config.protocol->contexts(), "handle_responses");
      if (auto entry = state.table.lock()->pending.remove(frame->request_id)) {
        if (turn.recording()) {
          turn.add_timer("client.connection.round_trip", std::chrono::steady_clock::now() - entry->added);
        }
        // A small answer may resume its requester on this thread at once: no lock is held here.
        const async::Wake wake =
            attachment_bytes(frame->messages) < kLargeAnswerBytes ? async::Wake::Here : async::Wake::Posted;
        PendingRequests<DecodedBatch>::answer(std::move(*entry), Response<DecodedBatch>(std::move(*frame)),
                                              wake);
        continue;
      }
      OSTREL_LOG_DEBUG(kClientLogTarget, "connection {}/{} received response for unknown request: {}",
                       config.index, fmt::streamed(config.address), frame->request_id);
      co_await delegate.handle_unknown_operation(frame->request_id, std::move(frame->messages));
    }
  }

  static std::size_t attachment_bytes(const DecodedBatch& messages) {
    std::size_t bytes = 0;
    for (const auto& message : messages) {
      if (message.attachments) bytes += message.attachments->byte_count();
    }
    return bytes;
  }

  // Beside the write task, for the connection's whole life (reopens included): answers the requests whose
  // deadline passed (also those whose requester is gone, so their permits come back), waking at the
  // earliest deadline, or after `idle_wake` when nothing is pending. Ends with the connection.
  static boost::asio::awaitable<void> sweep_task(std::shared_ptr<State> state) {
    const Config& config = state->config;
    for (;;) {
      std::chrono::steady_clock::time_point wake;
      {
        auto table = state->table.lock();
        if (table->closed || table->failure) co_return;
        wake = table->pending.get_sleep_until().value_or(std::chrono::steady_clock::now() +
                                                         config.settings.idle_wake);
        table->next_sweep = wake;
      }
      auto next = co_await async::select(async::sleep_until(wake), state->sweep_wake.notified());
      if (next.index() == 1) continue;
      ConnectionActivity turn(config.protocol->contexts(), "handle_responses");
      auto expired = state->table.lock()->pending.take_expired();
      const std::size_t count = expired.size();
      expired.timeout_all();
      turn.add_counter("client.read_side.timeouts", count);
      if (count != 0) {
        OSTREL_LOG_DEBUG(kClientLogTarget, "Connection {}/{} read side timed out {} pending request(s)",
                         config.index, fmt::streamed(config.address), count);
      }
    }
  }

  std::shared_ptr<State> state_;
};

// The handle the client's location map keeps; dropping it shuts the connection down. Move-only.
template <Protocol P, class Delegate, class RequestBatch>
class OwnedConnection {
 public:
  using Copy = Connection<P, Delegate, RequestBatch>;

  OwnedConnection(OwnedConnection&&) noexcept = default;
  OwnedConnection& operator=(OwnedConnection&& other) noexcept {
    if (this != &other) {
      shut_down();
      connection_ = std::move(other.connection_);
      control_ = std::move(other.control_);
    }
    return *this;
  }
  ~OwnedConnection() { shut_down(); }

  const Copy& connection() const { return connection_; }

 private:
  friend class Connection<P, Delegate, RequestBatch>;
  using Control = typename Copy::TaskControl;

  OwnedConnection(Copy connection, std::shared_ptr<Control> control)
      : connection_(std::move(connection)), control_(std::move(control)) {}

  void shut_down() {
    if (!control_) return;
    PendingRequests<typename Copy::DecodedBatch> unanswered;
    {
      auto table = connection_.state_->table.lock();
      table->closed = true;
      unanswered = table->pending.take_all();
    }
    unanswered.timeout_all();
    connection_.state_->sweep_wake.notify_one();
    // The abort signal holds the write task's strand executor, whose copies share one reference count that
    // only the strand orders: the signal is emitted and released on the strand, never on the dropping
    // thread (the handle's last reference goes with the posted handler).
    auto strand = control_->strand;
    boost::asio::post(strand, [control = std::move(control_)] {
      control->abort.emit(boost::asio::cancellation_type::terminal);
    });
  }

  Copy connection_;
  std::shared_ptr<Control> control_;
};

}  // namespace sollan_common::network
