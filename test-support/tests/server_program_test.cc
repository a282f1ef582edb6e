// The standalone server's command line.

#include "ostrel_test_support/server_program.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel_test_support {
namespace {

TEST(ServerProgram, ArgumentsAreReadOrRefusedWithAReason) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string error;  // empty: accepted
  };
  // Each case is a command line with the exact error text it must produce; an empty text means the
  // line is accepted.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--port", "0", "--address", "127.0.0.2"}, ""},
      {{"--port=8080", "--address=::1", "--strict-delegations", "--page-size=2", "--log-level", "debug"}, ""},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--seed", "tree.json", "--max-concurrent-operations",
        "8"},
       ""},
      {{"--address", "10.0.0.1"}, "10.0.0.1 is no loopback address"},
      {{"--address", "localhost"}, "localhost is no loopback address"},
      {{"--port", "65536"}, "--port takes a number from 0 to 65535, not \"65536\""},
      {{"--port", "-1"}, "--port takes a number from 0 to 65535, not \"-1\""},
      {{"--port"}, "--port needs a value"},
      {{"--page-size", "0"}, "--page-size takes at least 1"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--strict-delegations=yes"}, "--strict-delegations takes no value"},
      {{"--exit-on-stdin-end=yes"}, "--exit-on-stdin-end takes no value"},
      {{"--log-level", "loud"}, "unknown log level \"loud\""},
      {{"serve"}, "unknown argument \"serve\""},
  };
  for (const Case& c : cases) {
    auto options = parse_server_program_arguments(c.arguments);
    // Mapping success to an empty string lets one table compare accepted and refused lines alike,
    // and the streamed error labels any failing case.
    EXPECT_EQ(options ? std::string() : options.error(), c.error) << c.error;
  }
  // Without arguments, the program does not stop when standard input ends.
  auto defaults = parse_server_program_arguments(std::vector<std::string_view>{});
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->exit_on_stdin_end);
  // Mixes both value forms so that the parsed fields can be checked, not just acceptance.
  auto options = parse_server_program_arguments(
      std::vector<std::string_view>{"--port=8080", "--address=::1", "--strict-delegations", "--page-size=2",
                                    "--tls-cert", "c", "--tls-key", "k", "--exit-on-stdin-end"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->exit_on_stdin_end);
  EXPECT_EQ(options->port, 8080);
  EXPECT_EQ(options->address, "::1");
  EXPECT_TRUE(options->strict_delegations);
  EXPECT_EQ(options->page_size, 2u);
  EXPECT_EQ(options->tls_certificate_path, "c");
  EXPECT_EQ(options->tls_key_path, "k");
}

}  // namespace
}  // namespace ostrel_test_support
