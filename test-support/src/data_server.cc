/*
 * Implements a scriptable data server for tests. It accepts plain or TLS TCP connections on a
 * dedicated IO thread, splits each connection's bytes into frames and chooses a reply per frame. A
 * reply comes from the queued replies first, then an async or sync handler, then a default that
 * answers every operation. It may be delayed, held until the test releases it, or be silence, a
 * close or a reset. Test threads take `mutex_` to edit scripts and read counters, or run work on
 * the IO thread through `on_io`; `changed_` wakes threads waiting on counts.
 */
#include "ostrel_test_support/data_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ostrel_test_support/io_thread.h"

namespace ostrel_test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// Throws rather than returning an empty operation, so a test asserting on a missing or unparsable
// message fails loudly.
file_protocol::RequestOperation DataRequest::operation(std::size_t index) const {
  file_protocol::RequestOperation operation;
  if (index >= frame.messages.size() || !operation.ParseFromString(frame.messages[index].protobuf)) {
    throw std::runtime_error("test data server: no request operation at that index");
  }
  return operation;
}

FrameMessage response_message(const file_protocol::ResponseOperation& response,
                              std::vector<std::string> attachments) {
  return FrameMessage{response.SerializeAsString(), std::move(attachments)};
}

Reply Reply::answer(const file_protocol::ResponseOperation& response, std::vector<std::string> attachments) {
  return answer({response_message(response, std::move(attachments))});
}

// Each byte depends only on its absolute offset, so any range can be generated on its own and
// compared with a whole-file read: offset 0 gives (0*131+7) % 251 = 7, offset 1 gives 138.
std::string pattern_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(((offset + i) * 131 + 7) % 251);
  return bytes;
}

// Answers a frame message by message, with matching operation ids. A read gets `length` pattern
// bytes from its offset as an attachment, a ping has its client timestamp echoed, and any other
// operation gets an otherwise empty response.
Reply default_reply(const DataRequest& request) {
  Reply reply;
  for (std::size_t i = 0; i < request.frame.messages.size(); ++i) {
    file_protocol::RequestOperation operation;
    operation.ParseFromString(request.frame.messages[i].protobuf);
    file_protocol::ResponseOperation response;
    response.set_operation_id(operation.operation_id());
    std::vector<std::string> attachments;
    if (operation.has_readinode()) {
      attachments.push_back(pattern_bytes(operation.readinode().offset(), operation.readinode().length()));
    } else if (operation.has_ping()) {
      response.mutable_pingresponse()->set_client_send_timestamp_ns(
          operation.ping().client_send_timestamp_ns());
    }
    reply.messages.push_back(response_message(response, std::move(attachments)));
  }
  return reply;
}

// The handshake answer when no script is set: one empty response operation.
Reply default_handshake_reply(const DataRequest&) {
  return Reply::answer(file_protocol::ResponseOperation{});
}

namespace {

// One accepted connection. Lives on the server's thread only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Sessions are owned by the coroutines serving them; the server's map only observes them.
  Session(std::size_t number, tcp::socket socket) : socket_(std::move(socket)), number_(number) {}
  virtual ~Session() = default;

  std::size_t number() const { return number_; }
  bool is_open() const { return open_; }

  // Plain sessions have no handshake, so reading starts at once.
  virtual asio::awaitable<bool> start_tls() { co_return true; }
  virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<boost::system::error_code> write_all(
      const std::vector<asio::const_buffer>& buffers) = 0;

  // Output actions run in the order they are queued, each after the previous write finished. A write
  // sends its pieces in order, in one gathering write.
  enum class Action { Write, Close, Reset };
  // Only one drain coroutine runs per session. `writing_` stays set until it empties the outbox,
  // so actions queued meanwhile join its queue and keep their order. Anything queued on a closed
  // session is dropped.
  void queue(Action action, std::vector<std::string> pieces = {}) {
    if (!open_) return;
    outbox_.emplace_back(action, std::move(pieces));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_.get_executor(), drain(shared_from_this()), asio::detached);
    }
  }

  // Ends the connection without waiting for queued output.
  void abort() {
    // Clearing first leaves a running drain nothing more to send, and the closed state ends its
    // loop.
    outbox_.clear();
    shut();
  }

 protected:
  tcp::socket socket_;

 private:
  // Takes its own shared pointer so the session outlives the awaited write even if every other
  // owner lets go. A failed write closes the session, which ends the loop and drops the rest of
  // the outbox.
  static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
    while (!self->outbox_.empty() && self->open_) {
      auto [action, pieces] = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      if (action == Action::Write) {
        std::vector<asio::const_buffer> buffers;
        for (const std::string& piece : pieces) buffers.push_back(asio::buffer(piece));
        if (co_await self->write_all(buffers)) self->shut();
      } else {
        if (action == Action::Reset) {
          boost::system::error_code ignored;
          // Linger on with a zero timeout makes the close below send a reset instead of an orderly
          // end.
          self->socket_.set_option(tcp::socket::linger(true, 0), ignored);
        } else {
          boost::system::error_code ignored;
          // Shutting down both directions before closing lets the peer see an orderly end of
          // stream.
          self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        }
        self->shut();
      }
    }
    self->writing_ = false;
  }

  void shut() {
    open_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::size_t number_;
  bool open_ = true;
  bool writing_ = false;
  std::deque<std::pair<Action, std::vector<std::string>>> outbox_;
};

class PlainSession final : public Session {
 public:
  using Session::Session;
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair(ec, n);
  }
  // Offers the socket everything left at each step: Asio's own completion conditions offer at most 64 KiB,
  // and a 1 MiB read answer then took sixteen system calls and as many turns of the event loop.
  asio::awaitable<boost::system::error_code> write_all(
      const std::vector<asio::const_buffer>& buffers) override {
    const std::size_t total = asio::buffer_size(buffers);
    auto rest = [total](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
      return ec ? 0 : total - written;
    };
    auto [ec, n] = co_await asio::async_write(socket_, buffers, rest, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
};

// TLS over the session's socket; the stream borrows it.
class TlsSession final : public Session {
 public:
  // The base constructor runs first, so `socket_` exists before `stream_` binds to it, and
  // `stream_` is destroyed before it.
  TlsSession(std::size_t number, tcp::socket socket, asio::ssl::context& context)
      : Session(number, std::move(socket)), stream_(socket_, context) {}
  asio::awaitable<bool> start_tls() override {
    auto [ec] =
        co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair(ec, n);
  }
  asio::awaitable<boost::system::error_code> write_all(
      const std::vector<asio::const_buffer>& buffers) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  asio::ssl::stream<tcp::socket&> stream_;
};

// The replies for one kind of frame. Queued replies are used first, one per frame; when none is
// queued the handlers decide.
struct Script {
  std::deque<Reply> queued;
  TestDataServer::Handler handler;
  TestDataServer::AsyncHandler async_handler;
};

// The session is weak so a held reply does not keep a closed connection alive; a release that
// finds it gone drops the reply.
struct HeldReply {
  std::weak_ptr<Session> session;
  std::uint64_t request_id;
  Reply reply;
};

}  // namespace

class TestDataServer::Impl {
 public:
  // What a late reply reaches the server through; emptied when the server ends.
  struct Link {
    std::mutex mutex;
    Impl* impl = nullptr;
  };

  // Loads the certificate before listening, so every accepted connection can start TLS. `listen`
  // queues the accept coroutine before the IO thread starts.
  explicit Impl(DataServerOptions options) : options_(std::move(options)) {
    link_->impl = this;
    if (options_.certificate) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(options_.certificate->certificate_pem));
      tls_->use_private_key(asio::buffer(options_.certificate->private_key_pem), asio::ssl::context::pem);
    }
    listen();
    io_.start();
  }

  // Clears the link first, so late async replies arriving from now on are dropped. It then closes
  // the listener and every connection on the IO thread before stopping that thread.
  void shut_down() {
    {
      std::lock_guard lock(link_->mutex);
      link_->impl = nullptr;
    }
    on_io([this] { stop_serving(); });
    io_.stop();
  }

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }

  // Runs `fn` on the server's thread and waits for its result.
  template <class Fn>
  auto on_io(Fn fn) -> decltype(fn()) {
    // The task lives in this stack frame and the posted lambda refers to it by reference, which
    // holds because `get` waits until the task has run. Called from the IO thread itself it would
    // wait forever, since the posted task could only run after the call returned.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_.context(), [&task] { task(); });
    return result.get();
  }

  // Listens again only after a stop; `listen` reuses the port of the first bind, so clients can
  // reconnect to the same endpoint.
  void start() {
    on_io([this] {
      if (!acceptor_) listen();
    });
  }

  void stop() {
    on_io([this] { stop_serving(); });
  }

  // Runs on the IO thread because sessions are only touched there. Returns false when the
  // connection number was never used, its session is gone, or it is already closed.
  bool act_on_connection(std::size_t number, Session::Action action, std::vector<std::string> pieces = {}) {
    return on_io([&] {
      auto found = sessions_.find(number);
      if (found == sessions_.end()) return false;
      auto session = found->second.lock();
      if (!session || !session->is_open()) return false;
      session->queue(action, std::move(pieces));
      return true;
    });
  }

  // With an id, releases the oldest held reply for that id and stops; with none, releases every
  // held reply in order. Replies are taken out under the lock and acted on after it is dropped. A
  // reply whose connection is gone is discarded but still counts, so the result says only whether
  // any held reply matched.
  bool release(std::optional<std::uint64_t> request_id) {
    return on_io([&] {
      std::vector<HeldReply> chosen;
      {
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
          if (!request_id || it->request_id == *request_id) {
            chosen.push_back(std::move(*it));
            it = held_.erase(it);
            if (request_id) break;
          } else {
            ++it;
          }
        }
      }
      for (auto& entry : chosen) {
        if (auto session = entry.session.lock()) act(session, entry.request_id, std::move(entry.reply));
      }
      return !chosen.empty();
    });
  }

  // The predicate is evaluated under `mutex_`, so it may read any state guarded by it; every
  // change to that state is followed by a notify on `changed_`. Returns false on timeout.
  template <class Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(); });
  }

  // Guards the scripts, recorded frames, held replies, counters and traffic, which test threads
  // and the IO thread both touch.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script requests_script_;
  Script handshake_script_;
  std::vector<DataRequest> handshakes_;
  std::vector<DataRequest> requests_;
  std::deque<HeldReply> held_;
  // connections_ counts every connection accepted and numbers them from 0; open_connections_
  // counts only those still being served.
  std::size_t connections_ = 0;
  std::size_t open_connections_ = 0;
  DataTraffic traffic_;

 private:
  void listen() {
    // Once the first bind has set `port_`, later binds reuse that port even when the options asked
    // for 0.
    const tcp::endpoint endpoint(asio::ip::make_address(options_.address),
                                 port_ != 0 ? port_ : options_.port);
    acceptor_.emplace(io_.context());
    acceptor_->open(endpoint.protocol());
    // Lets the port be bound again after a stop while old connections still linger in TIME_WAIT.
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_.context(), accept_loop(), asio::detached);
  }

  // Closing the acceptor makes the pending accept fail, which ends accept_loop. Held replies are
  // discarded here, not sent.
  void stop_serving() {
    if (acceptor_) {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      acceptor_.reset();
    }
    for (auto& [number, weak] : sessions_) {
      if (auto session = weak.lock()) session->abort();
    }
    std::lock_guard lock(mutex_);
    held_.clear();
  }

  asio::awaitable<void> accept_loop() {
    auto& acceptor = *acceptor_;
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      std::size_t number;
      {
        std::lock_guard lock(mutex_);
        // The number is taken under the lock, in step with connections(); tests pass it to push,
        // close_connection and reset_connection.
        number = connections_++;
        ++open_connections_;
      }
      changed_.notify_all();
      std::shared_ptr<Session> session;
      if (tls_) {
        session = std::make_shared<TlsSession>(number, std::move(socket), *tls_);
      } else {
        session = std::make_shared<PlainSession>(number, std::move(socket));
      }
      // Only a weak pointer is kept here; the serve coroutine owns the session.
      sessions_[number] = session;
      asio::co_spawn(io_.context(), serve(session), asio::detached);
    }
  }

  // A failed TLS handshake skips reading. However reading ends, the socket is closed and the open
  // count is lowered.
  asio::awaitable<void> serve(std::shared_ptr<Session> session) {
    if (co_await session->start_tls()) co_await read_frames(session);
    session->abort();
    {
      std::lock_guard lock(mutex_);
      --open_connections_;
    }
    changed_.notify_all();
  }

  // Bytes accumulate in `pending` until parse_frame finds whole frames. Every complete frame from
  // one read is handled before the consumed prefix is erased in one step. A malformed frame ends
  // the connection.
  asio::awaitable<void> read_frames(std::shared_ptr<Session> session) {
    std::string pending;
    std::vector<char> chunk(256 * 1024);
    bool handshake_due = options_.expect_handshake;
    while (session->is_open()) {
      auto [ec, n] = co_await session->read_some(asio::buffer(chunk));
      if (ec || n == 0) co_return;
      pending.append(chunk.data(), n);
      std::size_t offset = 0;
      while (true) {
        FrameParse parse = parse_frame(std::string_view(pending).substr(offset));
        if (std::holds_alternative<MalformedFrame>(parse)) co_return;
        auto* parsed = std::get_if<ParsedFrame>(&parse);
        if (parsed == nullptr) break;
        offset += parsed->consumed;
        // std::exchange marks only the first frame of the connection as a handshake, and only when
        // the options expect one.
        on_frame(session, DataRequest{session->number(), std::move(parsed->frame)},
                 std::exchange(handshake_due, false), parsed->consumed);
      }
      pending.erase(0, offset);
    }
  }

  // Under the lock it counts the frame, records it if keep_requests is set, and takes a queued
  // reply or copies the handlers. The handlers then run without the lock held.
  void on_frame(const std::shared_ptr<Session>& session, DataRequest request, bool handshake, std::size_t bytes) {
    Script& script = handshake ? handshake_script_ : requests_script_;
    std::optional<Reply> reply;
    Handler handler;
    AsyncHandler async_handler;
    {
      std::lock_guard lock(mutex_);
      if (handshake) {
        ++traffic_.handshake_frames;
      } else {
        ++traffic_.request_frames;
        traffic_.request_bytes += bytes;
      }
      if (options_.keep_requests) (handshake ? handshakes_ : requests_).push_back(request);
      if (!script.queued.empty()) {
        reply = std::move(script.queued.front());
        script.queued.pop_front();
      } else {
        handler = script.handler;
        async_handler = script.async_handler;
      }
    }
    changed_.notify_all();
    const std::uint64_t id = request.frame.request_id;
    // With no queued reply, an async handler wins over a sync one. Its callback may run on any
    // thread at any time. Under the link's lock it checks that the server still exists and posts
    // the reply to the IO thread. There the reply is delivered only if the session is still alive.
    if (!reply && async_handler) {
      std::weak_ptr<Session> weak = session;
      async_handler(request, [link = link_, weak, id](Reply late) {
        std::lock_guard lock(link->mutex);
        if (link->impl == nullptr) return;
        Impl* impl = link->impl;
        asio::post(impl->io_.context(), [impl, weak, id, late = std::move(late)]() mutable {
          if (auto alive = weak.lock()) impl->deliver(alive, id, std::move(late));
        });
      });
      return;
    }
    if (!reply) {
      // The sync handler if set, else the default for the frame's kind.
      reply = handler     ? handler(request)
              : handshake ? default_handshake_reply(request)
                          : default_reply(request);
    }
    deliver(session, id, std::move(*reply));
  }

  void count_sent(const std::vector<std::string>& pieces) {
    std::size_t bytes = 0;
    for (const std::string& piece : pieces) bytes += piece.size();
    std::lock_guard lock(mutex_);
    ++traffic_.sent_frames;
    traffic_.sent_bytes += bytes;
  }

  // A positive delay defers the reply on a timer without blocking later frames. The timer keeps
  // the session object alive, and a write queued after the connection closed is dropped.
  void deliver(const std::shared_ptr<Session>& session, std::uint64_t id, Reply reply) {
    if (reply.delay.count() > 0) {
      asio::co_spawn(io_.context(), delayed(session, id, std::move(reply)), asio::detached);
    } else {
      hold_or_act(session, id, std::move(reply));
    }
  }

  asio::awaitable<void> delayed(std::shared_ptr<Session> session, std::uint64_t id, Reply reply) {
    asio::steady_timer timer(io_.context(), reply.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    hold_or_act(session, id, std::move(reply));
  }

  // A held reply is parked after any delay has passed, so a release acts on it at once.
  void hold_or_act(const std::shared_ptr<Session>& session, std::uint64_t id, Reply reply) {
    if (reply.hold) {
      {
        std::lock_guard lock(mutex_);
        held_.push_back(HeldReply{session, id, std::move(reply)});
      }
      changed_.notify_all();
      return;
    }
    act(session, id, std::move(reply));
  }

  // Raw bytes are written exactly as given and are not counted in the traffic. A framed answer
  // carries the reply's own request id when set, otherwise the request's, so a test can answer
  // with another id. Silence sends nothing and leaves the connection open.
  void act(const std::shared_ptr<Session>& session, std::uint64_t id, Reply reply) {
    switch (reply.kind) {
      case Reply::Kind::Answer:
        if (reply.raw) {
          std::vector<std::string> raw;
          raw.push_back(std::move(*reply.raw));
          session->queue(Session::Action::Write, std::move(raw));
        } else {
          std::vector<std::string> pieces =
              frame_pieces(Frame{reply.request_id.value_or(id), std::move(reply.messages)});
          count_sent(pieces);
          session->queue(Session::Action::Write, std::move(pieces));
        }
        break;
      case Reply::Kind::Silence:
        break;
      case Reply::Kind::Close:
        session->queue(Session::Action::Close);
        break;
      case Reply::Kind::Reset:
        session->queue(Session::Action::Reset);
        break;
    }
  }

  DataServerOptions options_;
  // Shared with pending async callbacks so it outlives the server; shut_down clears its `impl`
  // under its mutex.
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  IoThread io_;  // runs on while nothing listens (between `stop` and `start`)
  std::optional<asio::ssl::context> tls_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  // Keyed by connection number; weak, so entries do not keep ended connections alive.
  std::map<std::size_t, std::weak_ptr<Session>> sessions_;
};

TestDataServer::TestDataServer(DataServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Shuts down explicitly so the IO thread has stopped before impl_ and its members are destroyed.
TestDataServer::~TestDataServer() {
  impl_->shut_down();
}

std::uint16_t TestDataServer::port() const {
  return impl_->port();
}

std::string TestDataServer::endpoint() const {
  return impl_->address() + ":" + std::to_string(impl_->port());
}

// Script edits take the same lock that on_frame reads scripts under, so they apply from the next
// frame the IO thread handles.
void TestDataServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mutex_);
  impl_->requests_script_.queued.push_back(std::move(reply));
}

void TestDataServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->requests_script_.handler = std::move(handler);
}

void TestDataServer::set_async_handler(AsyncHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->requests_script_.async_handler = std::move(handler);
}

void TestDataServer::set_async_handshake_handler(AsyncHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->handshake_script_.async_handler = std::move(handler);
}

void TestDataServer::enqueue_handshake(Reply reply) {
  std::lock_guard lock(impl_->mutex_);
  impl_->handshake_script_.queued.push_back(std::move(reply));
}

void TestDataServer::set_handshake_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->handshake_script_.handler = std::move(handler);
}

std::size_t TestDataServer::held() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->held_.size();
}

bool TestDataServer::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->held_.size() >= count; });
}

bool TestDataServer::release(std::uint64_t request_id) {
  return impl_->release(request_id);
}

void TestDataServer::release_all() {
  impl_->release(std::nullopt);
}

// Sends an unsolicited frame on a connection, after any output already queued there.
bool TestDataServer::push(std::size_t connection, const Frame& frame) {
  return impl_->act_on_connection(connection, Session::Action::Write, frame_pieces(frame));
}

bool TestDataServer::close_connection(std::size_t connection) {
  return impl_->act_on_connection(connection, Session::Action::Close);
}

bool TestDataServer::reset_connection(std::size_t connection) {
  return impl_->act_on_connection(connection, Session::Action::Reset);
}

void TestDataServer::stop() {
  impl_->stop();
}

void TestDataServer::start() {
  impl_->start();
}

std::size_t TestDataServer::connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->connections_;
}

std::size_t TestDataServer::open_connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->open_connections_;
}

DataTraffic TestDataServer::traffic() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->traffic_;
}

std::vector<DataRequest> TestDataServer::handshakes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->handshakes_;
}

// Empty unless the options set keep_requests; the same holds for handshakes() and for the waits on
// requests and handshakes.
std::vector<DataRequest> TestDataServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

bool TestDataServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->connections_ >= count; });
}

bool TestDataServer::wait_for_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->handshakes_.size() >= count; });
}

bool TestDataServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->requests_.size() >= count; });
}

}  // namespace ostrel_test_support
