/*
 * Runs a loopback test server that reads one JSON object per connection and replies by a script of
 * steps, over plain TCP, or over TLS when a certificate is given. Impl owns an I/O thread. Its
 * accept coroutine spawns one serve coroutine per connection, and serve does the optional TLS
 * handshake and then hands the stream to converse. converse reads until ObjectScanner sees the
 * outer object close, records the request, takes the next queued script or else a single Answer
 * step, and then writes, waits or hangs as the steps say. The test's thread and the coroutines
 * share the requests, scripts, answer and connection count under one mutex, and a condition
 * variable lets tests wait for requests to arrive.
 */
#include "ostrel_test_support/mount_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ostrel_test_support/io_thread.h"

namespace ostrel_test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// Builds one newline-ended JSON line whose keys keep insertion order; Error, ErrorCode and
// ReadEndpoints appear only when set.
std::string MountAnswer::line() const {
  nlohmann::ordered_json object;
  object["Ok"] = ok;
  if (error) object["Error"] = *error;
  if (error_code) object["ErrorCode"] = *error_code;
  object["Username"] = username;
  object["FileSystemId"] = file_system_id;
  object["Endpoint"] = endpoint;
  object["EndpointPort"] = endpoint_port;
  object["EndpointServerName"] = endpoint_server_name;
  // Without a set expiry, each call formats a fresh time one hour from now, floored to whole
  // seconds, as date, T, time and Z in UTC.
  object["Expiry"] =
      expiry ? *expiry
             : fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(
                                            std::chrono::system_clock::now() + std::chrono::hours(1)));
  object["Signature"] = signature;
  if (read_endpoints) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& entry : *read_endpoints) {
      list.push_back({{"Endpoint", entry.endpoint},
                      {"EndpointPort", entry.endpoint_port},
                      {"EndpointServerName", entry.endpoint_server_name}});
    }
    object["ReadEndpoints"] = std::move(list);
  }
  return object.dump() + "\n";
}

namespace {

// Tracks whether the bytes seen so far hold a complete JSON object (the request has no terminator).
class ObjectScanner {
 public:
  // State carries across calls, so an object split over several reads is still found. Braces count
  // only outside strings, and an escaped quote does not end a string. For {"a":"}"} the brace
  // inside the string is skipped and only the last brace returns true. Bytes after that brace in
  // the same chunk are not examined.
  bool feed(std::string_view bytes) {
    for (char c : bytes) {
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{') {
        ++depth_;
      } else if (c == '}' && --depth_ == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  // Nesting level of braces seen outside strings; it reaches 0 again at the brace that closes the
  // outer object.
  int depth_ = 0;
  bool in_string_ = false;
  // Set right after a backslash inside a string, so the next character, even a quote, is taken
  // literally.
  bool escaped_ = false;
};

}  // namespace

class TestMountServer::Impl {
 public:
  // Port 0 lets the OS pick a free port, which port() then reports. The accept loop is spawned
  // before the thread starts, so it is queued when the thread begins running.
  explicit Impl(std::optional<IssuedCertificate> certificate)
      : acceptor_(io_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (certificate) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(certificate->certificate_pem));
      tls_->use_private_key(asio::buffer(certificate->private_key_pem), asio::ssl::context::pem);
    }
    asio::co_spawn(io_.context(), accept_loop(), asio::detached);
    io_.start();
  }

  ~Impl() { io_.stop(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Guards every field below; TestMountServer's methods lock it from the test's thread, and the
  // coroutines lock it on the I/O thread.
  mutable std::mutex mutex_;
  mutable std::condition_variable requests_changed_;
  // Scripts are used in FIFO order, one per connection that reaches the request-recording step.
  std::deque<MountScript> scripts_;
  MountAnswer answer_;
  std::vector<std::string> requests_;
  // Counts every accepted connection, including those whose handshake or read later fails.
  std::size_t connections_ = 0;

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // An accept error, such as the acceptor closing at stop, ends the loop for good.
      if (ec) co_return;
      // Disables Nagle's algorithm so that small replies go out at once.
      socket.set_option(tcp::no_delay(true));
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      asio::co_spawn(io_.context(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls_) {
      co_await converse(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed handshake drops the connection before any request is recorded or any script is
    // taken.
    if (ec) co_return;
    co_await converse(stream);
  }

  template <class Stream>
  asio::awaitable<void> converse(Stream& stream) {
    std::string request;
    ObjectScanner scanner;
    char chunk[4096];
    bool complete = false;
    while (!complete) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // A read error or end of stream stops reading; the bytes read so far are still recorded
      // below.
      if (ec) break;
      request.append(chunk, n);
      complete = scanner.feed(std::string_view(chunk, n));
    }
    MountScript script;
    {
      std::lock_guard lock(mutex_);
      // Records the request and takes a script even when the client closed before finishing the
      // object.
      requests_.push_back(request);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = {MountStep::answer()};
      }
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    requests_changed_.notify_all();
    // An incomplete request gets no reply, and the script taken for it is dropped.
    if (!complete) co_return;

    for (const auto& step : script) {
      switch (step.kind) {
        case MountStep::Kind::Answer:
        case MountStep::Kind::Send: {
          std::string bytes;
          if (step.kind == MountStep::Kind::Answer) {
            std::lock_guard lock(mutex_);
            // The answer is read when the step runs, so set_answer or switch_endpoint during an
            // earlier Delay changes what this step sends.
            bytes = answer_.line();
          } else {
            bytes = step.bytes;
          }
          auto [ec, n] =
              co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
          // A failed write ends the script for this connection.
          if (ec) co_return;
          break;
        }
        case MountStep::Kind::Delay: {
          asio::steady_timer timer(io_.context(), step.delay);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          break;
        }
        case MountStep::Kind::Hang: {
          // Reads until the client goes away; anything it sends now is not part of the request.
          while (true) {
            auto [ec, n] =
                co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
          }
        }
      }
    }
  }

  // Declared before the I/O context: connections abandoned at stop are destroyed with it and still use it.
  std::optional<asio::ssl::context> tls_;
  IoThread io_;
  tcp::acceptor acceptor_;
};

TestMountServer::TestMountServer() : impl_(std::make_unique<Impl>(std::nullopt)) {}
TestMountServer::TestMountServer(const IssuedCertificate& certificate)
    : impl_(std::make_unique<Impl>(certificate)) {}
TestMountServer::~TestMountServer() = default;

std::uint16_t TestMountServer::port() const {
  return impl_->port();
}
std::string TestMountServer::address() const {
  return fmt::format("127.0.0.1:{}", port());
}

// Each enqueued script serves exactly one later connection; connections beyond the queue get the
// plain answer.
void TestMountServer::enqueue(MountScript script) {
  std::lock_guard lock(impl_->mutex_);
  impl_->scripts_.push_back(std::move(script));
}

void TestMountServer::set_answer(MountAnswer answer) {
  std::lock_guard lock(impl_->mutex_);
  impl_->answer_ = std::move(answer);
}

MountAnswer TestMountServer::answer() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->answer_;
}

void TestMountServer::switch_endpoint(std::string endpoint, std::string port) {
  std::lock_guard lock(impl_->mutex_);
  impl_->answer_.endpoint = std::move(endpoint);
  impl_->answer_.endpoint_port = std::move(port);
}

std::vector<std::string> TestMountServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

// Returns true as soon as at least count requests are recorded, or immediately if they already
// are; false after the timeout.
bool TestMountServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  return impl_->requests_changed_.wait_for(lock, timeout, [&] { return impl_->requests_.size() >= count; });
}

std::size_t TestMountServer::connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->connections_;
}

}  // namespace ostrel_test_support
