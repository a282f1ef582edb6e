/*
 * Checks the text forms and the transience of network errors and ids, and how the request id is
 * read from either kind of Response.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sollan_common/network/error.h"
#include "sollan_common/network/response.h"

namespace sollan_common::network {
namespace {

// Payloads are shown as given, with quotes unescaped and an empty one as `()`. Only connection
// failures, transfer failures and a closed connection are transient.
TEST(NetworkError, DebugFormsAndTransience) {
  const struct {
    NetworkError error;
    std::string text;
    bool transient;
  } cases[] = {
      {NetworkError::connection_failed("a \"b\""), "ConnectionFailed(a \"b\")", true},
      {NetworkError::transfer_failed("x"), "TransferFailed(x)", true},
      {NetworkError::connection_closed(), "ConnectionClosed", true},
      {NetworkError::initialization_error("old"), "InitializationError(old)", false},
      {NetworkError::input_error("Invalid message count: 0"), "InputError(Invalid message count: 0)", false},
      {NetworkError::internal_error(""), "InternalError()", false},
      {NetworkError::no_such_location("7"), "NoSuchLocation(7)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug::debug(c.error), c.text);
    EXPECT_EQ(c.error.is_transient(), c.transient) << c.text;
  }
}

TEST(NetworkIds, DisplayAndDebugForms) {
  EXPECT_EQ(fmt::format("{}", NetworkRequestId{42}), "NetworkRequestId(42)");
  EXPECT_EQ(debug::debug(NetworkRequestId{3735928559}), "NetworkRequestId(3735928559)");
  EXPECT_EQ(fmt::format("{}", NetworkLocationId{0}), "NetworkLocationId(0)");
  // A vector's debug form lists each element's form in brackets.
  EXPECT_EQ(debug::debug(std::vector{NetworkRequestId{1}, NetworkRequestId{2}}),
            "[NetworkRequestId(1), NetworkRequestId(2)]");

  // request_id_of reads the id from either alternative of a Response.
  const Response<std::vector<int>> received = Received<std::vector<int>>{{1, 2}, NetworkRequestId{5}};
  const Response<std::vector<int>> unanswered = Unanswered{NetworkRequestId{6}};
  EXPECT_EQ(request_id_of(received), NetworkRequestId{5});
  EXPECT_EQ(request_id_of(unanswered), NetworkRequestId{6});
  EXPECT_EQ(debug::debug(std::get<Unanswered>(unanswered)), "Unanswered(NetworkRequestId(6))");
}

}  // namespace
}  // namespace sollan_common::network
