// The test mount server as a program of its own, for JavaScript tests: it grants every exchange the data
// endpoint 127.0.0.1:<--endpoint-port> and the disk <--file-system-id>, prints
// "ostrel-test-mount-server listening on 127.0.0.1 port <port>" as its first line of standard output and
// then "request <json>" for every request it reads, and ends when its standard input closes.
//
//   ostrel-test-mount-server --endpoint-port N [--file-system-id dsk-...]

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "ostrel_test_support/mount_server.h"

int main(int argc, char** argv) {
  ostrel_test_support::MountAnswer answer;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view name = argv[index];
    if (name == "--endpoint-port") {
      answer.endpoint_port = argv[index + 1];
    } else if (name == "--file-system-id") {
      answer.file_system_id = argv[index + 1];
    } else {
      std::cerr << "usage: ostrel-test-mount-server --endpoint-port N [--file-system-id dsk-...]\n";
      return 2;
    }
  }
  ostrel_test_support::TestMountServer server;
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
  while (!done) {
    // Each request is printed once, whole, as soon as the server has read it.
    server.wait_for_requests(printed + 1, std::chrono::milliseconds(50));
    const auto requests = server.requests();
    for (; printed < requests.size(); ++printed) std::cout << "request " << requests[printed] << std::endl;
  }
  input.join();
  return 0;
}
