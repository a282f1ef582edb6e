#pragma once
// A mount server for tests, on 127.0.0.1 over plain TCP or TLS (with a certificate of the test CA). It
// records every request byte for byte and answers each connection from a script: the current answer, any
// bytes (a JSON line, part of one), pauses, silence, or an early close. The answer's endpoint can be switched
// while it runs. It runs on its own thread, independent of the runtime under test.
//
// A connection: accepted -> (TLS handshake) -> request read (until its JSON object is complete or the peer
// closes) -> script steps in order -> closed. An empty script queue answers with the current answer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_test_support/test_certificates.h"

namespace ostrel_test_support {

struct MountReadEndpoint {
  std::string endpoint;
  std::string endpoint_port;
  std::string endpoint_server_name;
};

// One answer of the mount server. Every field that the client requires is written, so that a test can drop
// or retype a key by editing `line()`'s output or by sending its own bytes instead.
struct MountAnswer {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::uint32_t> error_code;
  std::string username = "test-user";
  std::string file_system_id = "dsk-00000000000000ab";
  std::string endpoint = "127.0.0.1";
  std::string endpoint_port = "9000";
  std::string endpoint_server_name = "data-0";
  std::optional<std::string> expiry;  // none: one hour after the line is made, RFC 3339 in UTC
  std::string signature = "test-signature";
  std::optional<std::vector<MountReadEndpoint>> read_endpoints;

  // The JSON object on one line, newline included.
  std::string line() const;
};

struct MountStep {
  enum class Kind { Answer, Send, Delay, Hang };
  Kind kind;
  std::string bytes;
  std::chrono::milliseconds delay{0};

  // The server's current answer line.
  static MountStep answer() { return {Kind::Answer, {}, {}}; }
  static MountStep send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
  static MountStep pause(std::chrono::milliseconds delay) { return {Kind::Delay, {}, delay}; }
  // Keeps the connection open without a word until the client closes it or the server stops.
  static MountStep hang() { return {Kind::Hang, {}, {}}; }
};
// The steps for one connection; after the last one the server closes the connection.
using MountScript = std::vector<MountStep>;

class TestMountServer {
 public:
  // Plain TCP.
  TestMountServer();
  // TLS with this certificate.
  explicit TestMountServer(const IssuedCertificate& certificate);
  ~TestMountServer();
  TestMountServer(const TestMountServer&) = delete;
  TestMountServer& operator=(const TestMountServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

  // Scripts are used by connections in the order they arrive; without one, a connection gets the answer.
  void enqueue(MountScript script);
  void set_answer(MountAnswer answer);
  MountAnswer answer() const;
  // Later answers name this primary data endpoint.
  void switch_endpoint(std::string endpoint, std::string port);

  // The bytes of every request read so far, one per connection, in order of arrival.
  std::vector<std::string> requests() const;
  // Waits until `count` requests were read; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted (including those whose TLS handshake failed).
  std::size_t connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel_test_support
