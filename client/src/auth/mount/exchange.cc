// One exchange with the mount server: connection, request, answer and its validation.

#include "ostrel_client/auth/mount/exchange.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <variant>

#include "sollan_common/debug.h"
#include "sollan_common/log.h"
#include "sollan_common/panic.h"

namespace ostrel_client::auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using sollan_common::debug::dbg;
using sollan_common::debug::debug;
using sollan_common::network::NetworkError;
using sollan_common::network::TlsStream;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one authentication exchange with the mount server under a deadline.
// exchange_with_mount_server races run_exchange against a steady timer. run_exchange connects
// through connect_to_mount_server (DNS when the address is not a literal, then TCP, then TLS
// unless the settings are insecure), writes one serialized EndpointRequest, reads one
// newline-ended answer with read_answer_line and hands it to validate_endpoint_data. Failures come
// back as AuthenticationResult values marked permanent or retryable, while exceptions thrown
// inside are rethrown to the caller. Phase durations go into an ExchangeTimings that the racing
// coroutine fills as it goes, so a timed-out outcome still carries the phases that finished.
constexpr std::string_view log_target = "ostrel_client::auth::mount";

// Milliseconds elapsed since start, truncated toward zero; feeds the timing logs and
// ExchangeTimings.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

// An IP literal, as make_address accepts it, becomes an address, which later selects IP
// certificate checks. Anything else must pass the DNS name check and is kept verbatim, trailing
// dot included: "mount.example.com." stays as is until connect_to_mount_server strips the dot.
std::expected<ServerName, std::string> parse_server_name(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (!ec) return address;
  if (!sollan_common::network::is_valid_dns_name(text)) return std::unexpected("invalid dns name");
  return std::string(text);
}

std::expected<AuthenticationState, AuthenticationResult> validate_endpoint_data(
    EndpointData data, std::string line, std::string_view strategy,
    const std::optional<std::string>& caller_identity, datetime::UtcDateTime now) {
  if (!data.ok) {
    // Only 0, 1 and 1000 pass through unchanged; any other code becomes 10000, which the mapping
    // treats like every code above 1000. For example, code 42 becomes 10000 and gets the permanent
    // unknown-error text, while code 1 reaches the authentication-failed text naming the strategy.
    const std::uint32_t code =
        (data.error_code == 0 || data.error_code == 1 || data.error_code == 1000) ? data.error_code : 10000;
    return std::unexpected(
        map_error_code_to_authentication_result(code, data.error.value_or(""), strategy, caller_identity));
  }
  auto file_system_id = sollan_common::types::FileSystemId::parse(data.file_system_id);
  if (!file_system_id) {
    return std::unexpected(
        AuthenticationResult::retryable("Could not parse file system ID: " + data.file_system_id));
  }
  OSTREL_LOG_DEBUG(
      log_target,
      "Authentication response - expiry: {}, file system id: {}, endpoint: {}:{}, response: {} bytes",
      dbg(data.expiry), *file_system_id, data.endpoint, data.endpoint_port, line.size());
  // Entries on the primary endpoint are moved to the front of the read endpoints before the state
  // is built.
  sort_read_endpoints(data.read_endpoints, data.endpoint);
  // The stored expiry is never later than ten seconds from now: a server expiry one hour ahead
  // becomes now plus 10s, while one already past stays as sent.
  const auto expiry = std::min(data.expiry, now.plus(std::chrono::seconds(10)));
  auto endpoint = resolver::parse_socket_address(data.endpoint + ":" + data.endpoint_port);
  if (!endpoint)
    return std::unexpected(AuthenticationResult::retryable("Could not parse endpoint: " + endpoint.error()));
  // Five minutes of clock skew are tolerated. An expiry two minutes in the past only logs the
  // warning below and is accepted; one six minutes in the past is refused as retryable.
  if (expiry <= now.plus(-std::chrono::minutes(5))) {
    OSTREL_LOG_ERROR(
        log_target,
        "Control plane returned expired authentication token: expiry={}, now={}, clock_skew_allowance=5min",
        dbg(expiry), dbg(now));
    return std::unexpected(
        AuthenticationResult::retryable("Control plane returned expired authentication token"));
  }
  if (expiry <= now) {
    OSTREL_LOG_WARN(
        log_target,
        "Control plane returned token with expiry in the past (possible clock skew): expiry={}, now={}",
        dbg(expiry), dbg(now));
  }
  // The raw answer line is kept in the state next to the parsed endpoint, which is built from the
  // endpoint and port joined as host:port.
  return AuthenticationState{std::move(data.read_endpoints), std::move(line), *endpoint, *file_system_id,
                             expiry};
}

// Connects to address, which is either a literal socket address or a host:port resolved through
// resolver. Without a server name, the plain TCP socket is returned with a null config; with one,
// the TLS handshake runs with peer verification against that name.
asio::awaitable<std::expected<MountStream, NetworkError>> connect_to_mount_server(
    std::string_view address, const std::optional<ServerName>& server_name, resolver::HostResolver& resolver,
    const TlsConfigMaker& tls_config) {
  const auto start = Clock::now();
  tcp::endpoint target;
  if (auto literal = resolver::parse_socket_address(address)) {
    target = *literal;
  } else {
    auto host_port = resolver::split_host_port(address);
    if (!host_port) {
      co_return std::unexpected(
          NetworkError::connection_failed("Could not resolve mount server address: " + host_port.error()));
    }
    auto addresses = co_await resolver.async_resolve(std::move(*host_port));
    if (!addresses) {
      co_return std::unexpected(
          NetworkError::connection_failed("Could not resolve mount server address: " + addresses.error()));
    }
    if (addresses->empty()) {
      co_return std::unexpected(
          NetworkError::connection_failed("No DNS records found for the mount server."));
    }
    // Only the first resolved address is tried; if it refuses the connection, the whole call
    // fails.
    target = addresses->front();
  }
  // DNS time is measured even for a literal address, where it is close to zero.
  const auto dns = since(start);

  const auto tcp_start = Clock::now();
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return std::unexpected(
        NetworkError::connection_failed("Could not connect to mount server: " + connect_error.message()));
  }
  const auto tcp_time = since(tcp_start);

  if (!server_name) {
    OSTREL_LOG_INFO(log_target, "[MOUNT-TIMING] connect_to_mount_server: {}ms (dns={}ms, tcp={}ms, tls=n/a)",
                    since(start).count(), dns.count(), tcp_time.count());
    // A null config marks the plain TCP variant of MountStream.
    co_return MountStream{nullptr, std::move(socket)};
  }

  const auto tls_start = Clock::now();
  // A fresh config is made for each connection and moved into the returned MountStream together
  // with the stream built on its context.
  auto config = tls_config();
  TlsStream stream(std::move(socket), config->context());
  SSL* ssl = stream.native_handle();
  bool named = false;
  // An IP server name is matched against the certificate's IP entries and sends no server name
  // indication, since that extension carries host names only.
  if (const auto* address = std::get_if<asio::ip::address>(&*server_name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address->to_string().c_str()) == 1;
  } else {
    // Neither the server name indication nor certificate names carry the root's trailing dot.
    std::string host = std::get<std::string>(*server_name);
    if (host.ends_with('.')) host.pop_back();
    // The name is used twice: as the server name indication sent in the handshake and as the host
    // the certificate must match. Either call failing leaves named false.
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    // A wildcard must cover a whole label, so a certificate for "mount*.example.com" does not
    // match "mount1.example.com".
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  // Failing to set the name ends the process through panic rather than continuing the handshake
  // without a name check.
  if (!named) sollan_common::panic("mount server TLS: cannot set the server name");
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [handshake_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    std::string text = handshake_error.message();
    // When certificate verification failed, OpenSSL's reason for it is appended in parentheses to
    // the handshake error text.
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return std::unexpected(NetworkError::connection_failed("Could not connect to mount server: " + text));
  }
  OSTREL_LOG_INFO(log_target, "[MOUNT-TIMING] connect_to_mount_server: {}ms (dns={}ms, tcp={}ms, tls={}ms)",
                  since(start).count(), dns.count(), tcp_time.count(), since(tls_start).count());
  co_return MountStream{std::move(config), std::move(stream)};
}

namespace {

// The answer line: bytes up to and including the first newline, or up to the end of the stream.
asio::awaitable<std::expected<std::string, std::string>> read_answer_line(MountStream& mount_stream) {
  std::string line;
  auto [ec, length] = co_await std::visit(
      [&](auto& s) {
        // The dynamic buffer is capped at MAX_RESPONSE_LINE bytes; a full buffer with no newline
        // ends the read with not_found.
        return asio::async_read_until(s, asio::dynamic_buffer(line, MAX_RESPONSE_LINE), '\n',
                                      asio::as_tuple(asio::use_awaitable));
      },
      mount_stream.stream);
  if (!ec) {
    // async_read_until may read past the newline. length counts bytes up to and including it, so
    // extra bytes are dropped and the newline stays.
    line.resize(length);
    co_return line;
  }
  // A TLS peer that closes without a close notification has still said all it had to say.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return line;
  if (ec == asio::error::not_found) {
    co_return std::unexpected(fmt::format("response line longer than {} bytes", MAX_RESPONSE_LINE));
  }
  co_return std::unexpected(ec.message());
}

// Runs the phases in order: connect, credential, request, write, read, validate. Each finished
// phase records its duration in timings; any failure returns at once, leaving later timings
// untouched.
asio::awaitable<std::expected<AuthenticationState, AuthenticationResult>> run_exchange(
    const MountServerSettings& settings, const std::function<RequestFields()>& request_fields,
    ExchangeTimings& timings) {
  using Result = AuthenticationResult;
  const auto start = Clock::now();
  std::optional<ServerName> server_name;
  // In insecure mode no server name is parsed, which makes connect_to_mount_server return plain
  // TCP.
  if (!settings.insecure) {
    auto parsed = parse_server_name(settings.tls_server_name);
    if (!parsed) {
      const auto error = NetworkError::connection_failed(
          fmt::format("Invalid server name '{}': {}", settings.tls_server_name, parsed.error()));
      // A bad configured name is marked permanent, while a failed connection just below is
      // retryable.
      co_return std::unexpected(Result::permanent("Could not connect to mount server: " + debug(error)));
    }
    server_name = std::move(*parsed);
  }
  auto stream = co_await connect_to_mount_server(settings.control_server, server_name, *settings.resolver,
                                                 settings.tls_config);
  timings.connect = since(start);
  if (!stream) {
    co_return std::unexpected(
        Result::retryable("Could not connect to mount server: " + debug(stream.error())));
  }

  const auto connected = Clock::now();
  EndpointRequest request;
  // A configured token takes precedence over the signer. The signer path sends a presigned STS
  // GetCallerIdentity URL as the token, together with the signer's region.
  if (settings.token) {
    request.authentication_strategy = "token";
    request.authentication_token = *settings.token;
  } else if (settings.signer) {
    request.authentication_strategy = "awssts";
    auto url = co_await settings.signer->sign_get_caller_identity();
    if (!url) {
      std::string text = "Could not sign AWS STS request: " + debug(url.error().error);
      // The signer's own error decides whether the failure is permanent or retryable.
      co_return std::unexpected(url.error().permanent ? Result::permanent(std::move(text))
                                                      : Result::retryable(std::move(text)));
    }
    request.authentication_token = std::move(*url);
    request.region = settings.signer->get_region();
  } else {
    co_return std::unexpected(Result::permanent("No authentication method available"));
  }
  // With a token this time is near zero, since nothing is signed.
  timings.sts_sign = since(connected);

  // The request_fields callback runs once per exchange, and only after connecting and obtaining
  // the credential have succeeded.
  auto fields = request_fields();
  request.file_system_id = std::move(fields.mount_name);
  request.enable_leaderless_reads = fields.enable_leaderless_reads;
  request.is_first_mount = fields.is_first_mount;
  auto bytes = serialize_endpoint_request(request);
  if (!bytes)
    co_return std::unexpected(Result::permanent("Could not serialize endpoint request: " + bytes.error()));

  const auto write_start = Clock::now();
  auto [write_error, written] = co_await std::visit(
      [&](auto& s) {
        // async_write completes only when every byte of the request is sent or an error occurs.
        return asio::async_write(s, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
      },
      stream->stream);
  if (write_error)
    co_return std::unexpected(
        Result::retryable("Could not write endpoint request: " + write_error.message()));
  timings.write = since(write_start);

  const auto read_start = Clock::now();
  auto line = co_await read_answer_line(*stream);
  // An empty answer from a peer that closes at once passes here and then fails in parsing.
  if (!line) co_return std::unexpected(Result::retryable("Could not read response: " + line.error()));
  auto data = parse_endpoint_data(*line);
  if (!data) {
    // Only the parser's error and the answer's size are logged; the answer's bytes stay out of the
    // log.
    OSTREL_LOG_ERROR(log_target, "Could not deserialize endpoint data: {} (response of {} bytes withheld)",
                     data.error(), line->size());
    co_return std::unexpected(Result::retryable("Could not deserialize endpoint data: " + data.error()));
  }
  timings.read = since(read_start);
  OSTREL_LOG_INFO(
      log_target, "[MOUNT-TIMING] cp_request_response: {}ms (sts_sign={}ms, write={}ms, read={}ms)",
      since(connected).count(), timings.sts_sign.count(), timings.write.count(), timings.read.count());

  // The current clock drives the expiry checks, and the strategy string selects the wording of
  // authentication failures.
  co_return validate_endpoint_data(std::move(*data), std::move(*line), request.authentication_strategy,
                                   settings.caller_identity, datetime::UtcDateTime::now());
}

// The exchange with an exception it ends with as a value: `||` would report that exception as the other
// side's result, which here reads as a time-out.
asio::awaitable<std::variant<std::expected<AuthenticationState, AuthenticationResult>, std::exception_ptr>>
run_exchange_keeping_exceptions(const MountServerSettings& settings,
                                const std::function<RequestFields()>& request_fields,
                                ExchangeTimings& timings) {
  try {
    co_return co_await run_exchange(settings, request_fields, timings);
  } catch (...) {
    co_return std::current_exception();
  }
}

}  // namespace

// Races the exchange against settings.timeout with the awaitable || operator; whichever finishes
// first cancels the other.
asio::awaitable<ExchangeOutcome> exchange_with_mount_server(const MountServerSettings& settings,
                                                            std::function<RequestFields()> request_fields) {
  using namespace asio::experimental::awaitable_operators;
  ExchangeTimings timings;
  // The timer starts here, so the timeout covers name parsing, DNS, connecting, signing and the
  // whole request and answer.
  asio::steady_timer deadline(co_await asio::this_coro::executor, settings.timeout);
  // Losing the exchange's partial work to the deadline is the point: nothing of it is kept.
  auto finished = co_await (run_exchange_keeping_exceptions(settings, request_fields, timings) ||
                            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // `||` flattens the exchange's two alternatives into its own: the result, the exception, the deadline.
  if (finished.index() == 1) std::rethrow_exception(std::get<1>(finished));
  // Index 0 is the exchange's own result, returned with its filled timings; the remaining index is
  // the timer firing.
  if (finished.index() == 0) co_return ExchangeOutcome{std::move(std::get<0>(finished)), timings};
  // timings holds only the phases that completed before the deadline cancelled the exchange.
  co_return ExchangeOutcome{
      std::unexpected(AuthenticationResult::retryable(fmt::format(
          "Mount server exchange timed out after {}ms without a complete answer", settings.timeout.count()))),
      timings};
}

}  // namespace ostrel_client::auth
