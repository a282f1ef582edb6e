/*
 * Implements the command-line test server. Argument parsing checks every option. Startup seeds the
 * in-memory disk and binds a data server. A main loop is driven by signals. run_server_program
 * parses the arguments, installs logging and the allocator settings, starts a ServerProgram and
 * prints the listening line. It then blocks in an io_context that handles only signals: SIGTERM or
 * SIGINT stop it, and SIGUSR1 prints the traffic counters. With --exit-on-stdin-end, a detached
 * thread turns the end of input into SIGTERM. When the loop ends, the final traffic line is
 * printed and the program is destroyed.
 */
#include "ostrel_test_support/server_program.h"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "ostrel_test_support/seed.h"
#include "sollan_common/log.h"

namespace ostrel_test_support {

namespace asio = boost::asio;

namespace {

// Reads the whole file as bytes; failing to open it is the only error reported.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The whole text must be a number within T's range: empty text, trailing characters, a sign or
// overflow are refused. For example, "--port 70000" fails for uint16_t with the message "from 0 to
// 65535".
template <class T>
std::expected<T, std::string> parse_number(std::string_view name, std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(
        fmt::format("{} takes a number from 0 to {}, not \"{}\"", name, std::numeric_limits<T>::max(), text));
  }
  return value;
}

// Text that does not parse as an address counts as not loopback, so host names are refused.
bool is_loopback(const std::string& address) {
  boost::system::error_code error;
  const asio::ip::address parsed = asio::ip::make_address(address, error);
  return !error && parsed.is_loopback();
}

}  // namespace

std::string_view server_program_usage() {
  return "usage: ostrel-test-server [--address A] [--port N] [--seed FILE] [--tls-cert FILE --tls-key FILE]\n"
         "                          [--log-level LEVEL] [--strict-delegations] [--page-size N]\n"
         "                          [--max-concurrent-operations N] [--exit-on-stdin-end]\n"
         "Serves an in-memory disk on a loopback address (127.0.0.1 and a free port by default). The first\n"
         "line of standard output names the port as its last word. Ends on SIGTERM or SIGINT, and with\n"
         "--exit-on-stdin-end also when its standard input ends.\n";
}

// Accepts "--name value" and "--name=value", and a repeated option overwrites the earlier one. The
// first error ends parsing. The '=' split applies only to arguments starting with "--", so "-h=x"
// is an unknown argument.
std::expected<ServerProgramOptions, std::string> parse_server_program_arguments(
    std::span<const std::string_view> arguments) {
  ServerProgramOptions options;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    std::string_view name = argument;
    std::optional<std::string_view> inline_value;
    if (const std::size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      inline_value = argument.substr(equals + 1);
    }
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (index + 1 == arguments.size()) return std::unexpected(fmt::format("{} needs a value", name));
      // Consumes the next argument whatever it looks like, so "--seed --port" takes "--port" as
      // the seed path.
      return arguments[++index];
    };
    auto flag = [&](bool& target) -> std::expected<void, std::string> {
      if (inline_value) return std::unexpected(fmt::format("{} takes no value", name));
      target = true;
      return {};
    };
    // A default-constructed expected<void> holds success, so branches that do not call flag leave
    // it successful.
    std::expected<void, std::string> taken;
    if (name == "--help" || name == "-h") {
      taken = flag(options.help);
    } else if (name == "--strict-delegations") {
      taken = flag(options.strict_delegations);
    } else if (name == "--exit-on-stdin-end") {
      taken = flag(options.exit_on_stdin_end);
    } else if (name == "--address" || name == "--seed" || name == "--tls-cert" || name == "--tls-key" ||
               name == "--log-level") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const std::string copy(*text);
      if (name == "--address") options.address = copy;
      if (name == "--seed") options.seed_path = copy;
      if (name == "--tls-cert") options.tls_certificate_path = copy;
      if (name == "--tls-key") options.tls_key_path = copy;
      if (name == "--log-level") options.log_level = copy;
    } else if (name == "--port" || name == "--page-size" || name == "--max-concurrent-operations") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (name == "--port") {
        auto port = parse_number<std::uint16_t>(name, *text);
        if (!port) return std::unexpected(port.error());
        options.port = *port;
      } else {
        auto number = parse_number<std::uint32_t>(name, *text);
        if (!number) return std::unexpected(number.error());
        if (name == "--page-size" && *number == 0)
          return std::unexpected(std::string("--page-size takes at least 1"));
        if (name == "--page-size") options.page_size = *number;
        if (name == "--max-concurrent-operations") options.max_concurrent_operations = *number;
      }
    } else {
      return std::unexpected(fmt::format("unknown argument \"{}\"", argument));
    }
    if (!taken) return std::unexpected(taken.error());
  }
  // A certificate and a key are given together or not at all.
  if (options.tls_certificate_path.has_value() != options.tls_key_path.has_value()) {
    return std::unexpected(std::string("--tls-cert and --tls-key go together"));
  }
  // Checked after the loop, so the default address from ServerProgramOptions is validated too.
  if (!is_loopback(options.address)) {
    return std::unexpected(fmt::format("{} is no loopback address", options.address));
  }
  if (!sollan_common::log::parse_level(options.log_level)) {
    return std::unexpected(fmt::format("unknown log level \"{}\"", options.log_level));
  }
  return options;
}

// Without --page-size, the page size is ListingOptions' default.
ServerProgram::ServerProgram(const ServerProgramOptions& options)
    : address_(options.address),
      files_(FileServerOptions{
          .listing = ListingOptions{.page_size = options.page_size.value_or(ListingOptions{}.page_size)},
          .strict_delegations = options.strict_delegations,
          .max_concurrent_operations = options.max_concurrent_operations,
          .keep_log = false,
      }) {}

// Seeds the model before the data server exists, so the first request already sees the seeded
// tree. Every failure comes back as text rather than an exception.
std::expected<std::unique_ptr<ServerProgram>, std::string> ServerProgram::start(
    const ServerProgramOptions& options) {
  std::unique_ptr<ServerProgram> program(new ServerProgram(options));
  if (options.seed_path) {
    auto json = read_file(*options.seed_path);
    if (!json) return std::unexpected(json.error());
    std::expected<void, std::string> seeded;
    // The callback cannot return a value through edit, so its result is captured in seeded.
    program->files_.edit([&](DiskModel& model) { seeded = seed_tree(model, kRootInode, *json); });
    if (!seeded) return std::unexpected(fmt::format("{}: {}", *options.seed_path, seeded.error()));
  }
  DataServerOptions listen{.address = options.address, .port = options.port, .keep_requests = false};
  if (options.tls_certificate_path) {
    auto certificate = read_file(*options.tls_certificate_path);
    if (!certificate) return std::unexpected(certificate.error());
    auto key = read_file(*options.tls_key_path);
    if (!key) return std::unexpected(key.error());
    listen.certificate = ServerCertificate{std::move(*certificate), std::move(*key)};
  }
  try {
    // Constructing the server binds the port, so a bind failure surfaces here as an exception and
    // is turned into text.
    program->server_ = std::make_unique<TestDataServer>(std::move(listen));
  } catch (const std::exception& error) {
    return std::unexpected(
        fmt::format("cannot serve on {} port {}: {}", options.address, options.port, error.what()));
  }
  program->files_.serve(*program->server_);
  return program;
}

std::string ServerProgram::listening_line() const {
  return fmt::format("ostrel-test-server listening on {} port {}", address_, port());
}

std::string ServerProgram::traffic_line() const {
  const DataTraffic traffic = server_->traffic();
  return fmt::format("traffic request_frames={} request_bytes={} handshake_frames={} sent_frames={} sent_bytes={}",
                     traffic.request_frames, traffic.request_bytes, traffic.handshake_frames, traffic.sent_frames,
                     traffic.sent_bytes);
}

int run_server_program(int argc, char** argv) {
  // Skips the program name; std::min keeps the range empty when argc is 0.
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  auto options = parse_server_program_arguments(arguments);
  if (!options) {
    std::cerr << "ostrel-test-server: " << options.error() << "\n" << server_program_usage();
    // Exit code 2 means a usage error; 1 below means startup failed.
    return 2;
  }
  if (options->help) {
    std::cout << server_program_usage();
    return 0;
  }
  sollan_common::log::install_stderr_logger(options->log_level);
  // Ignoring SIGPIPE makes writes to a closed socket return an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every read answer is a copy of the file's bytes in memory the last answer has just freed. Keeping freed
  // memory mapped spares each answer a page fault per page, so that a benchmark of a client against this
  // server measures the client rather than the server's allocator.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Free memory at the top of the heap is handed back to the system only once it exceeds 256 MiB.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  asio::io_context stopper;
  // Registered before startup, so a SIGTERM or SIGINT that arrives while the server starts is
  // queued for the wait below rather than ending the process at once.
  asio::signal_set signals(stopper, SIGTERM, SIGINT);
  auto program = ServerProgram::start(*options);
  if (!program) {
    std::cerr << "ostrel-test-server: " << program.error() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent reading the pipe sees the port at once.
  std::cout << (*program)->listening_line() << std::endl;
  signals.async_wait([&stopper](const boost::system::error_code&, int) { stopper.stop(); });
  asio::signal_set report(stopper, SIGUSR1);
  // Re-arms itself after each report; an error, such as the wait being cancelled, ends the chain.
  std::function<void(const boost::system::error_code&, int)> print_traffic =
      [&](const boost::system::error_code& error, int) {
        if (error) return;
        std::cout << (*program)->traffic_line() << std::endl;
        report.async_wait(print_traffic);
      };
  report.async_wait(print_traffic);
  if (options->exit_on_stdin_end) {
    // The end of standard input stops the server as SIGTERM does; the reader cannot be woken from its
    // read, so it is left to the end of the process.
    std::thread([] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Keeps reading until end of input or a real error; data is discarded and interrupted
        // reads are retried.
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  // Blocks until a stop signal handler calls stop.
  stopper.run();
  // A reader that sees the end of input from now on must not end the process with its signal.
  std::signal(SIGTERM, SIG_IGN);
  std::cout << (*program)->traffic_line() << std::endl;
  // Destroys the server before the final return, while the signal sets are still alive.
  program->reset();
  return 0;
}

}  // namespace ostrel_test_support
