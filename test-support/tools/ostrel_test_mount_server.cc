// The test mount server as a program of its own, for JavaScript tests: it grants every exchange the data
// endpoint 127.0.0.1:<--endpoint-port> and the disk <--file-system-id>, prints
// "ostrel-test-mount-server listening on 127.0.0.1 port <port>" as its first line of standard output and
// then "request <json>" for every request it reads, and ends when its standard input closes (having printed
// every request read until then). With --tls it speaks TLS with a certificate for 127.0.0.1 and localhost
// from a certificate authority made at start, which no client trusts; with --refuse-code it answers every
// exchange with that error code.
//
//   ostrel-test-mount-server --endpoint-port N [--file-system-id dsk-...] [--tls] [--refuse-code N]

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ostrel_test_support/mount_server.h"
#include "ostrel_test_support/test_certificates.h"

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: ostrel-test-mount-server --endpoint-port N [--file-system-id dsk-...] [--tls] [--refuse-code N]\n";
  ostrel_test_support::MountAnswer answer;
  bool tls = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view name = argv[index];
    if (name == "--tls") {
      tls = true;
      continue;
    }
    if (index + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++index];
    if (name == "--endpoint-port") {
      answer.endpoint_port = value;
    } else if (name == "--file-system-id") {
      answer.file_system_id = value;
    } else if (name == "--refuse-code") {
      answer.ok = false;
      answer.error_code = static_cast<std::uint32_t>(std::stoul(value));
      answer.error = "refused by the test mount server";
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  std::optional<ostrel_test_support::TestCertificateAuthority> authority;
  std::unique_ptr<ostrel_test_support::TestMountServer> owned;
  if (tls) {
    authority.emplace();
    owned = std::make_unique<ostrel_test_support::TestMountServer>(authority->issue({"localhost"}, {"127.0.0.1"}));
  } else {
    owned = std::make_unique<ostrel_test_support::TestMountServer>();
  }
  ostrel_test_support::TestMountServer& server = *owned;
  server.set_answer(answer);
  std::cout << "ostrel-test-mount-server listening on 127.0.0.1 port " << server.port() << std::endl;

  std::atomic<bool> done = false;
  std::thread input([&done] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    done = true;
  });
  std::size_t printed = 0;
  const auto print_new_requests = [&] {
    const auto requests = server.requests();
    for (; printed < requests.size(); ++printed) std::cout << "request " << requests[printed] << std::endl;
  };
  while (!done) {
    // Each request is printed once, whole, as soon as the server has read it.
    server.wait_for_requests(printed + 1, std::chrono::milliseconds(50));
    print_new_requests();
  }
  // What was read after the last look, so that a caller who closed the input has seen every request.
  print_new_requests();
  input.join();
  return 0;
}
