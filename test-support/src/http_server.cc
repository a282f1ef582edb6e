/*
 * Runs a loopback HTTP or HTTPS server for tests on its own I/O thread, answers each connection's
 * single request through a caller-supplied handler, and keeps every request it manages to read.
 * The constructor binds the socket and spawns the accept loop before starting the thread.
 * accept_loop spawns one session per socket, and session does the optional TLS handshake. serve
 * then reads the request, records it, asks the handler and replies with Connection: close. The
 * recorded requests are shared between the I/O thread and callers of requests() under a mutex.
 */
#include "ostrel_test_support/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <optional>

#include "ostrel_test_support/io_thread.h"

namespace ostrel_test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class TestHttpServer::Impl {
 public:
  // A certificate turns on TLS, with the context loading its PEM chain and key; without one the
  // server speaks plain HTTP.
  Impl(Handler handler, const IssuedCertificate* certificate) : handler_(std::move(handler)) {
    if (certificate != nullptr) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(certificate->certificate_pem));
      tls_->use_private_key(asio::buffer(certificate->private_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back from the bound socket.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_.context(), accept_loop(), asio::detached);
    io_.start();
  }

  // The thread is stopped in the body, before any member is destroyed, so no coroutine is still
  // running while the acceptor, requests and handler go away.
  ~Impl() { io_.stop(); }

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_.has_value(); }

  // Returns a copy taken under the lock, so the caller can read it while sessions keep adding
  // requests.
  std::vector<TestHttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> message;
    beast::error_code error;
    co_await bhttp::async_read(stream, buffer, message, asio::redirect_error(asio::use_awaitable, error));
    // A request that fails to read is never recorded and gets no reply.
    if (error) co_return;
    TestHttpRequest request{
        std::string(message.method_string()), std::string(message.target()), {}, message.body()};
    for (const auto& field : message) {
      std::string name(field.name_string());
      // Header names are lowercased so that lookups ignore case; a repeated header keeps only its
      // last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    {
      // The request is recorded before the handler runs, so it appears in requests() even when the
      // answer hangs. The lock is not held while the handler runs.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const TestHttpResponse answer = handler_(request);
    // A hanging answer never writes a response; the session waits on a one-hour timer and leaves
    // the connection open and unanswered.
    if (answer.hang) {
      asio::steady_timer forever(io_.context(), std::chrono::hours(1));
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, error));
      co_return;
    }
    // 11 means HTTP/1.1. prepare_payload sets Content-Length from the body, and the close header
    // tells the client that this connection serves no second request.
    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status), 11);
    response.set(bhttp::field::connection, "close");
    response.body() = answer.body;
    response.prepare_payload();
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
  }

  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    beast::error_code error;
    // A failure to set no-delay is ignored.
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    if (!tls_) {
      co_await serve(socket);
      co_return;
    }
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, error));
    // A failed handshake ends the session without reading anything.
    if (!error) co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code error;
      asio::ip::tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      // An accept error ends the loop, and the server accepts no further connections after it.
      if (error) co_return;
      asio::co_spawn(io_.context(), session(std::move(socket)), asio::detached);
    }
  }

  // Declared before the I/O thread: the coroutine frames its context destroys still use these.
  Handler handler_;
  std::optional<asio::ssl::context> tls_;
  mutable std::mutex mutex_;
  std::vector<TestHttpRequest> requests_;
  IoThread io_;
  // Declared after io_ so that the context it is built on already exists.
  asio::ip::tcp::acceptor acceptor_{io_.context()};
  std::uint16_t port_ = 0;
};

TestHttpServer::TestHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler), nullptr)) {}

TestHttpServer::TestHttpServer(Handler handler, const IssuedCertificate& certificate)
    : impl_(std::make_unique<Impl>(std::move(handler), &certificate)) {}

TestHttpServer::~TestHttpServer() = default;

std::uint16_t TestHttpServer::port() const {
  return impl_->port();
}

std::string TestHttpServer::url() const {
  return std::string(impl_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port());
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  return impl_->requests();
}

}  // namespace ostrel_test_support
