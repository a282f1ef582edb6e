#pragma once
// The standalone test server `ostrel-test-server`: a TestFileServer on a TestDataServer at a loopback
// address, for JavaScript tests, benchmarks and examples that start it as a child process. It prints
// "ostrel-test-server listening on <address> port <port>" as its first line of standard output (the port
// is the last word), logs every request at debug level on standard error, and ends cleanly on SIGTERM or
// SIGINT, so that it also serves when started on its own in the background; with --exit-on-stdin-end the
// end of its standard input ends it too, so that a parent's test or example takes the server with it
// however it ends. On SIGUSR1, and once more as it ends, it prints what crossed its connections so far
// (the traffic line), so that a benchmark can count the frames a client sent.
//
//   ostrel-test-server [--address A] [--port N] [--seed FILE] [--tls-cert FILE --tls-key FILE]
//                      [--log-level LEVEL] [--strict-delegations] [--page-size N]
//                      [--max-concurrent-operations N] [--exit-on-stdin-end]

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel_test_support/data_server.h"
#include "ostrel_test_support/file_server.h"

namespace ostrel_test_support {

struct ServerProgramOptions {
  std::string address = "127.0.0.1";  // a loopback address
  std::uint16_t port = 0;             // 0: a free port
  std::optional<std::string> seed_path;
  std::optional<std::string> tls_certificate_path;  // PEM chain; TLS with the key below
  std::optional<std::string> tls_key_path;
  std::string log_level = "info";
  bool strict_delegations = false;
  std::optional<std::size_t> page_size;
  std::optional<std::uint32_t> max_concurrent_operations;
  bool exit_on_stdin_end = false;
  bool help = false;
};

std::string_view server_program_usage();

// The options of the arguments after the program's name ("--name value" or "--name=value").
std::expected<ServerProgramOptions, std::string> parse_server_program_arguments(
    std::span<const std::string_view> arguments);

class ServerProgram {
 public:
  // Reads the seed and the certificate files and starts listening.
  static std::expected<std::unique_ptr<ServerProgram>, std::string> start(
      const ServerProgramOptions& options);

  std::uint16_t port() const { return server_->port(); }
  // "ostrel-test-server listening on <address> port <port>".
  std::string listening_line() const;
  // "traffic request_frames=N request_bytes=N handshake_frames=N sent_frames=N sent_bytes=N".
  std::string traffic_line() const;
  TestFileServer& files() { return files_; }

 private:
  ServerProgram(const ServerProgramOptions& options);

  std::string address_;
  TestFileServer files_;
  std::unique_ptr<TestDataServer> server_;
};

// The whole program: parses the arguments, sets up logging, serves until told to stop; the exit status.
int run_server_program(int argc, char** argv);

}  // namespace ostrel_test_support
